#include "Manager/media/OldAvatarManager.h"

#include <cstdio>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>

#include "Manager/media/AvatarIdUtil.h"
#include "host/basekit/Logger.h"
#include "host/basekit/StringUtil.h"
#include "host/filesystem/PathHelper.h"
#include "host/filesystem/ZefPathHelper.h"
#include "host/filetransfer/ImageCheck.h"
#include "runtime/ObjectGetters.h"
#include "runtime/signal/NamedSignals.h"
#include "runtime/task/ThreadCheck.h"
#include "runtime/task/TrackedTask.h"

namespace ZefCore {

namespace {
const char* const kTag = "ZefAvatar";

bool exists(const std::wstring& path) { return ZefFile::isFileExists(path.c_str()); }

unsigned long long ull(uint64_t v) { return static_cast<unsigned long long>(v); }
}  // namespace

OldAvatarManager::OldAvatarManager() = default;

OldAvatarManager::~OldAvatarManager() { uninitialize(); }

std::wstring OldAvatarManager::getLocalPath(uint32_t avatarId, uint64_t uid) {
    return AvatarIdUtil::getLocalPath(avatarId, uid);
}

std::wstring OldAvatarManager::getDownloadUrl(uint32_t avatarId, uint64_t uid) {
    return AvatarIdUtil::getDownloadUrl(avatarId, uid);
}

bool OldAvatarManager::getAvatarUrlUtf8(uint64_t uid, const uint32_t& avatarId, std::string& url) {
    url = ZefUtils::WideToUtf8(getDownloadUrl(avatarId, uid));
    return true;
}

void OldAvatarManager::notifyAvatarUpdated(uint64_t uid, const std::wstring& path) {
    emitNamedSignal<NamedSignals::UserAvatarUpdated>(uid, path);
}

boost::shared_ptr<OldAvatarManager::AvatarInfo> OldAvatarManager::findOrMake(uint64_t uid, uint32_t avatarId) {
    if (uid == 0) {
        std::lock_guard<std::mutex> lock(idsMutex_);
        auto found = ids_.find(avatarId);
        if (found != ids_.end()) return found->second;
    } else {
        std::lock_guard<std::mutex> lock(usersMutex_);
        auto found = users_.find(uid);
        if (found != users_.end() && found->second->avatarId == avatarId) return found->second;
    }
    // Made outside the table locks: the base path reads the packed set and the configuration.
    std::wstring basePath;
    if (avatarId & AvatarIdUtil::kUserAvatarBit) basePath = getLocalPath(avatarId & AvatarIdUtil::kBaseAvatarMask, 0);
    auto made = boost::make_shared<AvatarInfo>(avatarId, std::move(basePath));
    if (uid == 0) {
        std::lock_guard<std::mutex> lock(idsMutex_);
        return ids_.emplace(avatarId, made).first->second;
    }
    std::lock_guard<std::mutex> lock(usersMutex_);
    boost::shared_ptr<AvatarInfo>& slot = users_[uid];
    // Another caller may have stored the same avatar id meanwhile: one record for both.
    if (!slot || slot->avatarId != avatarId) slot = made;
    return slot;
}

boost::shared_ptr<OldAvatarManager::AvatarInfo> OldAvatarManager::findRecord(uint64_t uid, uint32_t avatarId) {
    if (uid == 0) {
        std::lock_guard<std::mutex> lock(idsMutex_);
        auto found = ids_.find(avatarId);
        return found == ids_.end() ? nullptr : found->second;
    }
    std::lock_guard<std::mutex> lock(usersMutex_);
    auto found = users_.find(uid);
    return found == users_.end() ? nullptr : found->second;
}

bool OldAvatarManager::getAvatar(uint64_t uid, const uint32_t& avatarId, std::wstring& path) {
    const boost::shared_ptr<AvatarInfo> record = findOrMake(uid, avatarId);
    uint32_t state;
    {
        std::lock_guard<std::mutex> lock(record->mutex);
        state = record->state;
        if (state == kReady) {
            path = record->path;
            return true;
        }
    }

    if (state == kNew) {
        const std::wstring local = getLocalPath(avatarId, uid);
        const bool found = AvatarIdUtil::isPackedAvatar(avatarId) || exists(local);
        bool fetch = false;
        {
            std::lock_guard<std::mutex> lock(record->mutex);
            // Another caller may have moved the record on meanwhile; its move stands.
            if (record->state == kNew) {
                if (found) {
                    record->path = local;
                    record->state = kReady;
                } else {
                    record->state = kDownloading;
                    fetch = true;
                }
            }
            state = record->state;
            if (state == kReady) {
                path = record->path;
                return true;
            }
        }
        if (fetch) startDownload(avatarId, local, uid);
    }

    switch (state) {
    case kDownloading: {
        if (record->basePath.empty()) {
            path.clear();
            return false;
        }
        const uint32_t base = avatarId & AvatarIdUtil::kBaseAvatarMask;
        if (AvatarIdUtil::isPackedAvatar(base) || exists(record->basePath)) {
            path = record->basePath;
        } else {
            startDownload(base, record->basePath, uid);
            path.clear();
        }
        return false;
    }
    case kFailed:
        if (!record->basePath.empty() && exists(record->basePath)) {
            path = record->basePath;
        } else {
            path.clear();
        }
        return true;
    default:
        path.clear();
        return true;
    }
}

void OldAvatarManager::startDownload(uint32_t avatarId, std::wstring path, uint64_t uid) {
    if (AvatarIdUtil::isPackedAvatar(avatarId)) return;
    const std::wstring url = getDownloadUrl(avatarId, uid);

    std::shared_ptr<Download::IZefHttpDownloader> downloader;
    {
        std::lock_guard<std::mutex> lock(runningMutex_);
        if (stopped_) return;
        downloader = downloader_;
    }
    // The registry is asked outside the lock.
    if (!downloader) downloader = getHttpDownloader();
    if (!downloader) {
        Logger::LogA(3, "OldAvatarManager", "invalid_downloader");
        return;
    }

    std::lock_guard<std::mutex> lock(runningMutex_);
    if (stopped_) return;
    if (!downloader_) downloader_ = downloader;
    if (running_.count(path) != 0) return;
    const unsigned task = downloader_->download(
        this, url, path + kPartSuffix, 0,
        [this, uid, avatarId, path](unsigned taskId, Download::DownloadState state,
                                    std::shared_ptr<Download::TaskInfo> info) {
            onDownloadFinished(uid, avatarId, path, taskId, state, std::move(info));
        },
        Download::DownloadCallback());
    Logger::LogA(0, kTag, "download_start|uid=%llu, url=%s", ull(uid), ZefUtils::WideToUtf8(url).c_str());
    // A stopped downloader sends no completion: nothing would ever take the path out again.
    if (task != 0) running_.insert(path);
}

bool OldAvatarManager::takeFetchedFile(const std::wstring& path) {
    const std::string target = ZefUtils::WideToUtf8(path);
    const std::string part = ZefUtils::WideToUtf8(path + kPartSuffix);
    // The local name decides what the picture must be: a ".jpg" holds a JPEG.
    if (FileSender::ImageCheck::acceptDownload(part, target)) return true;
    Logger::LogA(2, kTag, "download_not_image|path=%s", target.c_str());
    return false;
}

void OldAvatarManager::onDownloadFinished(uint64_t uid, uint32_t avatarId, std::wstring localPath, unsigned taskId,
                                          Download::DownloadState state, std::shared_ptr<Download::TaskInfo> task) {
    if (Framework::moveToLogicThread(callbacks_, this, &OldAvatarManager::onDownloadFinished, uid, avatarId,
                                     localPath, taskId, state, task)) {
        return;
    }
    Framework::assertOnLogicThread();
    if (state == Download::DownloadSuccess && !takeFetchedFile(localPath)) state = Download::DownloadFileFailed;

    if (const boost::shared_ptr<AvatarInfo> record = findRecord(uid, avatarId)) {
        if (state == Download::DownloadSuccess) {
            {
                std::lock_guard<std::mutex> lock(record->mutex);
                record->path = localPath;
                record->state = kReady;
            }
            fshelper::PathHelper::ensureFilePermissions(ZefUtils::WideToUtf8(localPath));
            notifyAvatarUpdated(uid, localPath);
            Logger::LogA(0, kTag, "download_success|uid=%llu, path=%s", ull(uid),
                         ZefUtils::WideToUtf8(localPath).c_str());
            completeWaitingRecords(uid, avatarId, localPath);
        } else if (state == Download::DownloadTransferFailed || state == Download::DownloadFileFailed) {
            std::wstring current;
            {
                std::lock_guard<std::mutex> lock(record->mutex);
                record->state = kFailed;
                current = record->path;
            }
            Logger::LogA(3, kTag, "download_fail|uid=%llu, path=%s", ull(uid), ZefUtils::WideToUtf8(current).c_str());
            if (record->avatarId & AvatarIdUtil::kUserAvatarBit) {
                if (exists(record->basePath)) {
                    notifyAvatarUpdated(uid, record->basePath);
                } else {
                    startDownload(record->avatarId & AvatarIdUtil::kBaseAvatarMask, record->basePath, uid);
                }
            }
        }
    }

    // The path this download was started for, so that a failure does not keep it out of reach.
    std::lock_guard<std::mutex> lock(runningMutex_);
    running_.erase(localPath);
}

// A download runs once per file: other users (or the id table) asking for the same picture while
// it ran found its path already running and started nothing, so they wait in state 1 until this
// completion hands them the file too.
void OldAvatarManager::completeWaitingRecords(uint64_t uid, uint32_t avatarId, const std::wstring& localPath) {
    std::vector<std::pair<uint64_t, boost::shared_ptr<AvatarInfo>>> candidates;
    {
        std::lock_guard<std::mutex> lock(usersMutex_);
        for (const auto& entry : users_) {
            if (entry.first != uid && entry.second->avatarId == avatarId) candidates.emplace_back(entry);
        }
    }
    if (uid != 0) {
        std::lock_guard<std::mutex> lock(idsMutex_);
        auto found = ids_.find(avatarId);
        if (found != ids_.end()) candidates.emplace_back(0, found->second);
    }
    for (const auto& candidate : candidates) {
        // The same avatar id may name another file for another user (a user's own picture).
        if (getLocalPath(avatarId, candidate.first) != localPath) continue;
        {
            std::lock_guard<std::mutex> lock(candidate.second->mutex);
            if (candidate.second->state != kDownloading) continue;
            candidate.second->path = localPath;
            candidate.second->state = kReady;
        }
        notifyAvatarUpdated(candidate.first, localPath);
    }
}

void OldAvatarManager::uninitialize() {
    callbacks_.cancelAll();
    std::lock_guard<std::mutex> lock(runningMutex_);
    stopped_ = true;
    if (downloader_) {
        // Waits for a completion under way; completions only post, so none waits for this lock.
        downloader_->cancelTasksOf(this);
        downloader_.reset();
    }
}

}  // namespace ZefCore
