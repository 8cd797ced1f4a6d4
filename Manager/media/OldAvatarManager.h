#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "Manager/media/AvatarRecordTable.h"
#include "host/basekit/Clock.h"
#include "host/net/IZefHttpDownloader.h"
#include "runtime/task/CallbackHolder.h"

namespace ZefCore {

// The avatar cache by user and numeric avatar id: one record per user (and one per id for
// look-ups without a user), the picture found among the packed ones or in the avatar cache
// folder, a missing one fetched over HTTP through the host's downloader, the shared base
// picture shown while a user's own one is missing, and "UserAvatarUpdated" when a file arrives.
//
// A record is immutable once published; a change publishes another one. getAvatar runs on its
// caller's thread and reads a ready record without a lock or any write to shared memory (many
// threads look avatars up while a list scrolls); everything else (new records, the download table, completions) changes under
// mutex_, which is held around the downloader's download() but never while a signal is emitted
// or another manager is called. Completions go on on the logic thread. A plain member of the
// avatar manager.
//
// One download runs per file, however many records wait for it; each waiter is named with the
// avatar id its record stood for, so a completion changes only records that still stand for it
// (a user who changed avatar meanwhile is left alone) and a user's own picture is never replaced
// by its base. A failed file is tried again by a later look-up once its back-off has passed
// (kFirstRetryDelay, doubled after each further failure up to kLongestRetryDelay); whoever waited
// for it gets it then.
class OldAvatarManager {
public:
    enum State : uint32_t { kNew = 0, kDownloading = 1, kFailed = 2, kReady = 3 };

    static constexpr std::chrono::seconds kFirstRetryDelay{30};
    static constexpr std::chrono::seconds kLongestRetryDelay{3600};

    // One requested avatar as it stands.
    struct AvatarInfo {
        uint32_t avatarId = 0;
        uint32_t state = kNew;
        // The local file, once found or fetched.
        std::wstring path;
        // For an id with bit 31 set: the local file of its base avatar, shown while the own
        // picture is missing; empty otherwise.
        std::wstring basePath;
    };

    // A record as published: immutable, in one block with the characters of both paths right
    // behind its fields, so that a look-up reads on from the line that gave it the state.
    class StoredAvatarInfo {
    public:
        static std::unique_ptr<const StoredAvatarInfo> make(const AvatarInfo& info);
        // Pairs with the allocation in make().
        static void operator delete(void* block) { ::operator delete(block); }
        StoredAvatarInfo(const StoredAvatarInfo&) = delete;
        StoredAvatarInfo& operator=(const StoredAvatarInfo&) = delete;

        uint32_t avatarId() const { return avatarId_; }
        uint32_t state() const { return state_; }
        void copyPath(std::wstring& out) const { out.assign(chars(), pathLength_); }
        AvatarInfo unpack() const;

    private:
        StoredAvatarInfo(const AvatarInfo& info);
        const wchar_t* chars() const { return reinterpret_cast<const wchar_t*>(this + 1); }

        uint32_t avatarId_;
        uint32_t state_;
        uint32_t pathLength_;
        uint32_t basePathLength_;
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

    // The downloader's completion of the download into `localPath`. The body went to
    // "<localPath>.part" and takes the path's place once it is a picture.
    void onDownloadFinished(std::wstring localPath, unsigned taskId, Download::DownloadState state,
                            std::shared_ptr<Download::TaskInfo> task);

    // Suffix of the file a download writes before it is checked.
    static constexpr const wchar_t* kPartSuffix = L".part";

private:
    // A record that waits for a download: the user (0: the id table), the avatar id its record
    // stood for, and whether the file is that record's base picture rather than its own.
    struct Waiter {
        uint64_t uid;
        uint32_t avatarId;
        bool base;
        bool operator<(const Waiter& other) const {
            if (uid != other.uid) return uid < other.uid;
            if (avatarId != other.avatarId) return avatarId < other.avatarId;
            return base < other.base;
        }
    };

    // One file: being fetched, or failed and waiting for its back-off to pass. Dropped once fetched.
    struct Fetch {
        uint32_t fileId = 0;  // the avatar id of the file (a user's own id or a base id)
        uint64_t uid = 0;     // the user of the look-up that started it (address and log)
        std::set<Waiter> waiters;
        bool running = false;
        unsigned failures = 0;
        Clock::TimePoint notBefore{};
    };

    // A download claimed under mutex_, started after it.
    struct Start {
        std::wstring path;
        uint32_t fileId;
        uint64_t uid;
    };

    struct Announcement {
        uint64_t uid;
        std::wstring path;
    };

    using UserTable = AvatarRecordTable<uint64_t, StoredAvatarInfo>;
    using IdTable = AvatarRecordTable<uint32_t, StoredAvatarInfo>;

    // The look-up of a record that is not ready (or not there yet).
    // Kept out of getAvatar, so that the common answer stays a short path.
    __attribute__((noinline)) bool lookUp(uint64_t uid, uint32_t avatarId, std::wstring& path);
    // Under mutex_: the record of `uid` (or of `avatarId` when uid is 0) when it stands for
    // `avatarId`; null otherwise.
    const StoredAvatarInfo* findLocked(uint64_t uid, uint32_t avatarId) const;
    void putLocked(uint64_t uid, const AvatarInfo& record);
    // Under mutex_: adds `waiter` to the file's download and claims its start (into `starts`)
    // unless it runs or backs off. False while it backs off.
    bool wantLocked(const std::wstring& path, uint32_t fileId, uint64_t uid, const Waiter& waiter,
                    std::vector<Start>& starts);
    // Without mutex_: starts claimed downloads; a start that cannot be made gives its claim up.
    void launch(const std::vector<Start>& starts);
    // Logic thread: the files a failed user's picture falls back to, announced or fetched.
    void fallBackToBase(const std::vector<std::pair<Waiter, std::wstring>>& failed,
                        std::vector<Announcement>& announcements);
    static Clock::Steady::duration retryDelay(unsigned failures);
    // Checks the fetched "<path>.part" and moves it over `path`; false (the file removed) when
    // it is no picture the name allows.
    static bool takeFetchedFile(const std::wstring& path);

    // Every record ever published, once each (avatar id, state, path, base path): the tables'
    // readers take no lock, so nothing they may hold is freed before the manager goes. Bounded by
    // the avatars seen, like the cache folder itself.
    using RecordKey = std::tuple<uint32_t, uint32_t, std::wstring, std::wstring>;
    std::map<RecordKey, std::unique_ptr<const StoredAvatarInfo>> published_;
    UserTable users_;
    IdTable ids_;
    std::mutex mutex_;
    // Under mutex_, as published_.
    std::map<std::wstring, Fetch> fetches_;
    std::shared_ptr<Download::IZefHttpDownloader> downloader_;
    bool stopped_ = false;
    Framework::CallbackHolder callbacks_;
};

}  // namespace ZefCore
