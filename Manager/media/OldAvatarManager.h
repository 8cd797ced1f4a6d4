#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include <boost/shared_ptr.hpp>

#include "host/net/IZefHttpDownloader.h"
#include "runtime/task/CallbackHolder.h"

namespace ZefCore {

// The avatar cache by user and numeric avatar id: one record per user (and one per id for
// look-ups without a user), the picture found among the packed ones or in the avatar cache
// folder, a missing one fetched over HTTP through the host's downloader, the shared base
// picture shown while a user's own one is missing, and "UserAvatarUpdated" when a file arrives.
//
// getAvatar runs on its caller's thread. Each table and the running set has its own mutex and
// no two of them are held at once; a record's state and path change only under the record's
// own mutex, never while a table mutex is held. Completions go on on the logic thread. A plain
// member of the avatar manager.
class OldAvatarManager {
public:
    enum State : uint32_t { kNew = 0, kDownloading = 1, kFailed = 2, kReady = 3 };

    struct AvatarInfo {
        AvatarInfo(uint32_t id, std::wstring base) : avatarId(id), basePath(std::move(base)) {}
        // Fixed for the record's life.
        const uint32_t avatarId;
        const std::wstring basePath;
        // Under mutex.
        std::mutex mutex;
        uint32_t state = kNew;
        std::wstring path;
    };

    OldAvatarManager();
    // uninitialize().
    virtual ~OldAvatarManager();
    OldAvatarManager(const OldAvatarManager&) = delete;
    OldAvatarManager& operator=(const OldAvatarManager&) = delete;

    // The file to show for that user and avatar id; true unless the user's picture is still
    // being fetched. `path` may come back empty (the caller then shows its default).
    virtual bool getAvatar(uint64_t uid, const uint32_t& avatarId, std::wstring& path);
    // The download address as UTF-8; always true.
    virtual bool getAvatarUrlUtf8(uint64_t uid, const uint32_t& avatarId, std::string& url);
    virtual std::wstring getLocalPath(uint32_t avatarId, uint64_t uid);
    virtual std::wstring getDownloadUrl(uint32_t avatarId, uint64_t uid);
    // Emits "UserAvatarUpdated".
    virtual void notifyAvatarUpdated(uint64_t uid, const std::wstring& path);

    // Drops the queued completions and this owner's downloads and releases the downloader; no
    // download starts afterwards (its completion could no longer be handled).
    void uninitialize();

    // Fetches one file into `path` unless it is packed or its download already runs. The body
    // goes to "<path>.part" first and takes the path's place once it is a picture.
    void startDownload(uint32_t avatarId, std::wstring path, uint64_t uid);

    // The downloader's completion, bound to the user, the avatar id and the local path the
    // download was started for.
    void onDownloadFinished(uint64_t uid, uint32_t avatarId, std::wstring localPath, unsigned taskId,
                            Download::DownloadState state, std::shared_ptr<Download::TaskInfo> task);

    // Suffix of the file a download writes before it is checked.
    static constexpr const wchar_t* kPartSuffix = L".part";

private:
    boost::shared_ptr<AvatarInfo> findOrMake(uint64_t uid, uint32_t avatarId);
    boost::shared_ptr<AvatarInfo> findRecord(uint64_t uid, uint32_t avatarId);
    // Logic thread, after a successful download for `uid`.
    void completeWaitingRecords(uint64_t uid, uint32_t avatarId, const std::wstring& localPath);
    // Checks the fetched "<path>.part" and moves it over `path`; false (the file removed) when
    // it is no picture the name allows.
    static bool takeFetchedFile(const std::wstring& path);

    std::mutex usersMutex_;
    std::unordered_map<uint64_t, boost::shared_ptr<AvatarInfo>> users_;
    std::mutex idsMutex_;
    std::unordered_map<uint32_t, boost::shared_ptr<AvatarInfo>> ids_;
    // Under runningMutex_, with the running set.
    std::shared_ptr<Download::IZefHttpDownloader> downloader_;
    bool stopped_ = false;
    std::mutex runningMutex_;
    std::set<std::wstring> running_;
    Framework::CallbackHolder callbacks_;
};

}  // namespace ZefCore
