#include "Manager/media/AvatarUploadManager.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>

#include "Manager/media/AvatarName.h"
#include "Manager/media/IFileTransHelper.h"
#include "Manager/social/IMyInfoManager.h"
#include "host/basekit/Logger.h"
#include "host/basekit/StringUtil.h"
#include "host/cipherkit/CryptUtil.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "host/datamodel/UserInfo.h"
#include "host/filetransfer/ImageUploader.h"
#include "host/net/HttpTransfer.h"
#include "runtime/ObjectGetters.h"
#include "runtime/ThreadNames.h"
#include "runtime/signal/NamedSignals.h"

namespace ZefCore {

namespace {
const char* const kTag = "ZefAvatarUpload";

// The file id of an own avatar: the hex text of a 32-byte avatar name, nothing else.
bool isAvatarFileId(const std::string& fileId) {
    return fileId.size() == 2 * AvatarName::kLength &&
           std::all_of(fileId.begin(), fileId.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
}
}  // namespace

AvatarUploadManager::AvatarUploadManager() {
    if (std::shared_ptr<Config::IZefConfig> config = getConfig()) {
        config->getString(Config::Ids::kAvatarUploadServer, uploadServer_);
    }
}

AvatarUploadManager::~AvatarUploadManager() {
    callbacks_.cancelAll();
    std::map<const IFileTransfer*, Pending> pending;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending.swap(pendingUploads_);
    }
    // Outside the lock: stopping waits for a callback under way, which may be waiting for it.
    for (auto& item : pending) item.second.uploader->stop();
}

size_t AvatarUploadManager::pendingCount() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return pendingUploads_.size();
}

void AvatarUploadManager::emitResult(unsigned kind, bool success) {
    if (kind == 1) emitNamedSignal<NamedSignals::MyAvatarUploadResult>(success);
    if (kind == 2) emitNamedSignal<NamedSignals::MyGroupAvatarUploadResult>(success);
}

void AvatarUploadManager::uploadAvatar(unsigned kind, uint64_t id, const std::wstring& filePath,
                                       const std::wstring& thumbnailPath) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        kind_ = kind;
        id_ = id;
        filePath_ = filePath;
        thumbnailPath_ = thumbnailPath;
    }
    const boost::shared_ptr<ZefTaskManager::TaskPool>& pool = ZefTaskManager::TaskPool::getInstance();
    if (pool && pool->IsInThread(ZEF_THREADNAME_COMMON_LOGIC)) {
        auto record = boost::make_shared<Framework::CallbackInfo>();
        boost::weak_ptr<Framework::CallbackInfo> weak = record;
        ZefTaskManager::TaskHandle handle = pool->Run(
            {callbacks_.guard([this, kind, id, filePath, thumbnailPath] { start(kind, id, filePath, thumbnailPath); }),
             "AvatarUploadManager::start"},
            true, "", {[weak] { Framework::markCallbackDone(weak); }, ""});
        if (!handle) {
            emitResult(kind, false);
            return;
        }
        record->setHandle(handle);
        callbacks_.add(record);
        return;
    }
    start(kind, id, filePath, thumbnailPath);
}

void AvatarUploadManager::start(unsigned kind, uint64_t id, const std::wstring& filePath,
                                const std::wstring& thumbnailPath) {
    struct stat info;
    if (::stat(ZefUtils::WideToUtf8(filePath).c_str(), &info) != 0) {
        Logger::LogA(2, kTag, "upload_no_file|kind=%u", kind);
        emitResult(kind, false);
        return;
    }
    std::string server;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        server = uploadServer_;
    }
    // The upload carries the session token: never in the clear over the network.
    if (!Net::isSafeForCredentials(server)) {
        Logger::LogA(2, kTag, "upload_refused|kind=%u, reason=insecure_server", kind);
        emitResult(kind, false);
        return;
    }
    std::shared_ptr<IFileTransHelper> helper = getFileTransHelper();
    if (!helper) {
        ZEF_VERIFY("Failed to get file trans helper");
        emitResult(kind, false);
        return;
    }
    FileSender::UserInfo user;
    helper->copyUser(user);
    auto uploader = boost::make_shared<ImageUploader>(user, server);
    FileSender::clearToken(user);
    uploader->setFileSource(FileSender::FromAvatar);
    uploader->setFileType(FileSender::TypeImage);
    uploader->setFilePath(filePath);
    uploader->setThumbnailPath(thumbnailPath);
    uploader->setOnProgressCallback([this](const IFileTransfer* transfer) { onProgress(transfer); });
    uploader->setOnErrorCallback([this, kind](const IFileTransfer* transfer) { onError(transfer, kind); });
    uploader->setOnFinishCallback([this, kind](const IFileTransfer* transfer) { onFinish(transfer, kind); });
    {
        // Held before it starts, so that its callbacks find it.
        std::lock_guard<std::mutex> lock(mutex_);
        pendingUploads_[uploader.get()] = Pending{uploader, kind, id};
    }
    if (!uploader->start()) {
        // It will never call back: released at once, its copy of the token with it.
        {
            std::lock_guard<std::mutex> lock(mutex_);
            pendingUploads_.erase(uploader.get());
        }
        uploader.reset();
        Logger::LogA(2, kTag, "upload_not_started|kind=%u", kind);
        emitResult(kind, false);
    }
}

void AvatarUploadManager::onProgress(const IFileTransfer* transfer) {
    if (!transfer) return;
    const uint64_t processed = transfer->processed();
    const uint64_t total = transfer->total();
    (void)processed;
    (void)total;
}

void AvatarUploadManager::onError(const IFileTransfer* transfer, unsigned kind) {
    boost::shared_ptr<ImageUploader> released;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = transfer ? pendingUploads_.find(transfer) : pendingUploads_.end();
        if (found == pendingUploads_.end()) return;
        released = std::move(found->second.uploader);
        pendingUploads_.erase(found);
    }
    // The picture stays where it is: it may be the user's only copy.
    Logger::LogA(2, kTag, "upload_failed|kind=%u", kind);
    emitResult(kind, false);
    // `released` goes here, after the lock; the library allows it inside its own callback.
}

void AvatarUploadManager::onFinish(const IFileTransfer* transfer, unsigned kind) {
    if (!transfer) return;
    // Read before the uploader goes: `transfer` is the uploader itself.
    const std::string fileId = transfer->fileid();
    boost::shared_ptr<ImageUploader> released;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = pendingUploads_.find(transfer);
        if (found == pendingUploads_.end()) return;
        released = std::move(found->second.uploader);
        pendingUploads_.erase(found);
    }
    // A finished uploader is done with: it goes when this callback returns (the library allows
    // that), and its copy of the token with it.
    Logger::LogA(1, kTag, "upload_finished|kind=%u", kind);
    // A finished group upload has nothing more to do and reports nothing.
    if (kind != 1) return;
    std::shared_ptr<IMyInfoManager> myInfo = getMyInfoManager();
    if (!myInfo) {
        ZEF_VERIFY("Failed to get my info manager");
        emitResult(kind, false);
        return;
    }
    boost::shared_ptr<Data::UserInfo> record;
    if (!myInfo->getMyUserInfo(record) || !record) {
        Logger::LogA(2, kTag, "upload_no_own_record");
        emitResult(kind, false);
        return;
    }
    std::string name;
    if (!isAvatarFileId(fileId) || !CryptUtil::HexDecode(fileId, name) || name.size() != AvatarName::kLength) {
        Logger::LogA(2, kTag, "upload_bad_fileid|length=%zu", fileId.size());
        emitResult(kind, false);
        return;
    }
    record->avatarName = name;
    myInfo->updateMyUserInfo(record);
    emitResult(kind, true);
}

}  // namespace ZefCore
