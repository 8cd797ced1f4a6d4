/*
 * Finds the local file of a user's or group's avatar and fetches it when it is missing. A look-up
 * turns the avatar name into hex text, which serves as both file name and file id, and checks the
 * cache folder. On a miss, start moves to the logic thread, checks its input and joins or creates
 * the table entry for that id. The library's callbacks make the same thread change, take the entry
 * out and, on success, signal the waiting ids. The table has no lock and relies on that thread
 * change.
 */
#include "Manager/media/NewAvatarManager.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>

#include "Manager/media/AvatarName.h"
#include "Manager/media/IFileTransHelper.h"
#include "Manager/social/IMyInfoManager.h"
#include "host/basekit/Logger.h"
#include "host/basekit/StringUtil.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "host/filesystem/ZefPathHelper.h"
#include "host/filetransfer/ImageDownloader.h"
#include "host/platform/IZefPlatform.h"
#include "runtime/ObjectGetters.h"
#include "runtime/signal/NamedSignals.h"
#include "runtime/task/ThreadCheck.h"
#include "runtime/task/TrackedTask.h"

#include <sys/stat.h>

namespace ZefCore {

namespace {
const char* const kTag = "ZefAvatar";
constexpr uint32_t kConnected = 3;
}  // namespace

NewAvatarManager::NewAvatarManager() {
    std::shared_ptr<Config::IZefConfig> config = getConfig();
    if (!config) {
        ZEF_VERIFY("Failed to get config");
        return;
    }
    config->getString(Config::Ids::kNamedAvatarUrlBase, baseAddress_);
}

NewAvatarManager::~NewAvatarManager() {
    // Posted starts and completions work on this object, so they are called off before the table
    // goes away.
    callbacks_.cancelAll();
    for (auto& item : table_) {
        const boost::shared_ptr<ImageDownloader>& downloader = item.second.downloader;
        if (!downloader) continue;
        downloader->setOnErrorCallback(nullptr);
        downloader->setOnFinishCallback(nullptr);
        downloader->setOnProgressCallback(nullptr);
        // Waits for a callback of it still running on the library's thread.
        downloader->stop();
    }
    table_.clear();
}

// Adds a separator only where the folder text lacks one: "/c/av" and "AB" give "/c/av/AB". With no
// folder the result is the bare name, which isCachePath refuses, so no download is started for it.
std::wstring NewAvatarManager::localPathOf(const std::string& hexName) {
    std::wstring folder = ZefFile::ZefPathHelper::getAvatarCacheFolder();
    if (!folder.empty() && folder.back() != L'/') folder += L'/';
    return folder + ZefUtils::Utf8ToWide(hexName);
}

// The path is filled in before the file is looked for, so on false the caller still learns where
// the picture will be. A look-up made while disconnected leaves nothing behind; a later one has to
// ask again.
bool NewAvatarManager::getUserAvatarPath(uint64_t uid, const std::string& avatarName, std::wstring& path) {
    const std::string hex = AvatarName::hexName(avatarName);
    path = localPathOf(hex);
    if (ZefFile::isFileExists(path.c_str())) return true;
    std::shared_ptr<Framework::IZefPlatform> platform = getPlatform();
    if (platform && platform->getConnectionState() == kConnected) start(1, uid, hex, path);
    return false;
}

bool NewAvatarManager::getAvatarUrl(uint64_t, const std::string& avatarName, std::string& url) {
    url = baseAddress_ + AvatarName::hexName(avatarName);
    return true;
}

bool NewAvatarManager::getGroupAvatarPath(uint64_t groupId, const std::string& avatarName, std::wstring& path) {
    const std::string hex = AvatarName::hexName(avatarName);
    path = localPathOf(hex);
    if (ZefFile::isFileExists(path.c_str())) return true;
    start(2, groupId, hex, path);
    return false;
}

// Spelled-out ASCII ranges keep the result independent of the locale and keep out characters such
// as '/', '.' or '?' that could change the address. The hex text of a 32-byte name has 64
// characters, within the limit.
bool NewAvatarManager::isFileId(const std::string& fileId) {
    if (fileId.empty() || fileId.size() > kMaxFileIdLength) return false;
    return std::all_of(fileId.begin(), fileId.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
}

// With the folder "/c/av/", "/c/av/AB" passes, while "/c/av/x/AB", "/c/av/.." and the folder
// itself fail.
bool NewAvatarManager::isCachePath(const std::wstring& path) {
    const std::wstring folder = ZefFile::ZefPathHelper::getAvatarCacheFolder();
    if (folder.empty() || path.size() <= folder.size() || path.compare(0, folder.size(), folder) != 0) return false;
    const std::wstring name = path.substr(folder.size());
    // An embedded zero character is refused because lstat reads the path only up to it and would
    // check a different name.
    if (name == L"." || name == L".." || name.find(L'/') != std::wstring::npos ||
        name.find(L'\0') != std::wstring::npos) {
        return false;
    }
    // Nothing there yet, or a picture to be replaced; never a folder, link or device.
    struct stat info;
    const std::string narrow = ZefUtils::WideToUtf8(path);
    // lstat looks at a link itself instead of following it, so even a link to a regular file is
    // refused.
    if (::lstat(narrow.c_str(), &info) != 0) return true;
    return S_ISREG(info.st_mode);
}

void NewAvatarManager::start(unsigned kind, uint64_t id, const std::string& fileId, const std::wstring& path) {
    if (Framework::moveToLogicThread(callbacks_, this, &NewAvatarManager::start, kind, id, fileId, path)) return;
    Framework::assertOnLogicThread();
    // Both come from other modules through downloadAvatar: the id becomes part of an address
    // and the path the file written, so neither may point anywhere else.
    if (!isFileId(fileId)) {
        Logger::LogA(2, kTag, "download_refused|kind=%u, id=%llu, reason=bad_fileid", kind,
                     static_cast<unsigned long long>(id));
        return;
    }
    if (!isCachePath(path)) {
        Logger::LogA(2, kTag, "download_refused|kind=%u, id=%llu, reason=bad_path", kind,
                     static_cast<unsigned long long>(id));
        return;
    }

    auto found = table_.find(fileId);
    // The file id alone decides whether a download is shared: if user 7 and group 9 have the same
    // picture, the second call only adds its id, and both are signalled when the one transfer
    // ends.
    if (found != table_.end()) {
        if (kind == 1) found->second.userIds.insert(id);
        if (kind == 2) found->second.groupIds.insert(id);
        return;
    }

    uint64_t myUid = 0;
    std::shared_ptr<IMyInfoManager> myInfo = getMyInfoManager();
    if (!myInfo || !myInfo->getMyUid(myUid)) ZEF_VERIFY("Failed to get my id");

    std::shared_ptr<IFileTransHelper> helper = getFileTransHelper();
    if (!helper) {
        ZEF_VERIFY("Failed to get file trans helper");
        return;
    }
    // The download sends no credentials, and the logic thread must not wait for a token.
    FileSender::UserInfo user;
    helper->copyUserWithoutToken(user);

    auto downloader = boost::make_shared<ImageDownloader>(user, baseAddress_);
    downloader->setFileid(fileId);
    downloader->setFilePath(path);
    downloader->setOriginal(false);
    downloader->setOnProgressCallback([](const IFileTransfer*) {});
    downloader->setOnErrorCallback([this](const IFileTransfer* transfer) { onDownloadError(transfer); });
    downloader->setOnFinishCallback([this](const IFileTransfer* transfer) { onDownloadFinished(transfer); });

    DownloadEntry entry;
    if (kind == 1) entry.userIds.insert(id);
    if (kind == 2) entry.groupIds.insert(id);
    entry.path = path;
    entry.downloader = downloader;
    // The entry goes in before the transfer starts, since a completion that finds no entry for its
    // file id is dropped.
    table_.emplace(fileId, std::move(entry));
    // Its callbacks come later on the library's thread, never from inside.
    downloader->start();
}

void NewAvatarManager::onDownloadError(const IFileTransfer* transfer) {
    if (!transfer) return;
    // The transfer is read only during the callback. Its address goes on as a plain number to
    // compare, because the object may be gone by then.
    handleDownloadError(transfer->fileid(), reinterpret_cast<uintptr_t>(transfer));
}

void NewAvatarManager::onDownloadFinished(const IFileTransfer* transfer) {
    if (!transfer) return;
    handleDownloadFinished(transfer->fileid(), reinterpret_cast<uintptr_t>(transfer));
}

void NewAvatarManager::handleDownloadError(std::string fileId, uintptr_t transfer) {
    if (Framework::moveToLogicThread(callbacks_, this, &NewAvatarManager::handleDownloadError, fileId, transfer)) {
        return;
    }
    Framework::assertOnLogicThread();
    auto found = table_.find(fileId);
    if (found == table_.end()) return;
    // A late completion of an earlier download must not end a newer one for the same file id, so
    // the address has to match the entry's downloader.
    if (reinterpret_cast<uintptr_t>(found->second.downloader.get()) != transfer) return;
    // The library leaves no partial file behind, so nothing is removed here. The waiting users
    // and groups are dropped; their next look-up starts the download again.
    table_.erase(found);
}

void NewAvatarManager::handleDownloadFinished(std::string fileId, uintptr_t transfer) {
    if (Framework::moveToLogicThread(callbacks_, this, &NewAvatarManager::handleDownloadFinished, fileId,
                                     transfer)) {
        return;
    }
    Framework::assertOnLogicThread();
    auto found = table_.find(fileId);
    if (found == table_.end()) return;
    if (reinterpret_cast<uintptr_t>(found->second.downloader.get()) != transfer) return;
    // Out of the table before the signals: a handler may look the same name up again.
    DownloadEntry entry = std::move(found->second);
    table_.erase(found);
    // The sets hold an id once, so a user who asked several times during the download gets one
    // signal.
    for (uint64_t uid : entry.userIds) emitNamedSignal<NamedSignals::UserAvatarUpdated>(uid, entry.path);
    for (uint64_t groupId : entry.groupIds) emitNamedSignal<NamedSignals::GroupAvatarUpdated>(groupId, entry.path);
}

}  // namespace ZefCore
