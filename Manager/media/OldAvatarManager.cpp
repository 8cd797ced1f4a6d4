/*
 * Answers look-ups of avatar pictures by avatar id, per user or, with uid 0, per id alone, and
 * fetches missing files over HTTP. Ready records are read without a lock; other look-ups go
 * through lookUp, which settles the record's state and claims downloads under mutex_, then starts
 * them through launch after unlocking. A completion moves to the logic thread, updates the records
 * that waited for the file and signals their users once the lock is released. Stored records are
 * not changed in place: a change publishes another one. A failed file is not tried again until a
 * growing delay has passed.
 */
#include "Manager/media/OldAvatarManager.h"

#include <algorithm>
#include <new>
#include <utility>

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

// Fills the fixed part only; make writes the characters that the two lengths count.
OldAvatarManager::StoredAvatarInfo::StoredAvatarInfo(const AvatarInfo& info)
    : avatarId_(info.avatarId),
      state_(info.state),
      pathLength_(static_cast<uint32_t>(info.path.size())),
      basePathLength_(static_cast<uint32_t>(info.basePath.size())) {}

// One block holds the fixed part and both texts: lengths of 10 and 6 give room for 16 wide
// characters, with the base path starting at offset 10. There are no terminators, so the stored
// lengths alone mark where each text ends. The result is const because readers use it without the
// lock.
std::unique_ptr<const OldAvatarManager::StoredAvatarInfo> OldAvatarManager::StoredAvatarInfo::make(
    const AvatarInfo& info) {
    const size_t length = info.path.size() + info.basePath.size();
    void* block = ::operator new(sizeof(StoredAvatarInfo) + length * sizeof(wchar_t));
    auto* stored = new (block) StoredAvatarInfo(info);
    wchar_t* chars = reinterpret_cast<wchar_t*>(stored + 1);
    std::copy(info.path.begin(), info.path.end(), chars);
    std::copy(info.basePath.begin(), info.basePath.end(), chars + info.path.size());
    return std::unique_ptr<const StoredAvatarInfo>(stored);
}

// Gives a separate copy to edit; a change reaches readers only when that copy goes through
// putLocked.
OldAvatarManager::AvatarInfo OldAvatarManager::StoredAvatarInfo::unpack() const {
    AvatarInfo info;
    info.avatarId = avatarId_;
    info.state = state_;
    info.path.assign(chars(), pathLength_);
    info.basePath.assign(chars() + pathLength_, basePathLength_);
    return info;
}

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

// One failure gives the first delay, two give twice and three four times that, up to the longest.
// The loop ends as soon as the longest is reached, so a large failure count cannot overflow the
// duration, and the final min cuts off the last doubling's overshoot.
Clock::Steady::duration OldAvatarManager::retryDelay(unsigned failures) {
    Clock::Steady::duration delay = kFirstRetryDelay;
    for (unsigned i = 1; i < failures && delay < kLongestRetryDelay; ++i) delay *= 2;
    return std::min<Clock::Steady::duration>(delay, kLongestRetryDelay);
}

// The caller holds mutex_. A user has one record, whatever the avatar id, so a record for another
// id counts as none: this is how a change of avatar shows.
const OldAvatarManager::StoredAvatarInfo* OldAvatarManager::findLocked(uint64_t uid, uint32_t avatarId) const {
    if (uid == 0) return ids_.find(avatarId);
    const StoredAvatarInfo* record = users_.find(uid);
    return record != nullptr && record->avatarId() == avatarId ? record : nullptr;
}

// Equal records share one stored block, so a record that swings between downloading and failed
// reuses the same two. Replacing a record leaves the old block in published_, which keeps it valid
// for a reader that fetched the pointer without the lock just before.
void OldAvatarManager::putLocked(uint64_t uid, const AvatarInfo& record) {
    RecordKey key(record.avatarId, record.state, record.path, record.basePath);
    auto found = published_.find(key);
    if (found == published_.end()) found = published_.emplace(std::move(key), StoredAvatarInfo::make(record)).first;
    const StoredAvatarInfo* stored = found->second.get();
    if (uid == 0) {
        ids_.put(record.avatarId, stored);
    } else {
        users_.put(uid, stored);
    }
}

// False means the own picture counts as on its way, and the path may then name the base picture.
// True is not a promise of the own picture: after a failed download it comes with the base picture
// or an empty path.
bool OldAvatarManager::getAvatar(uint64_t uid, const uint32_t& avatarId, std::wstring& path) {
    const uint32_t id = avatarId;
    // A picture at hand, the answer to nearly every look-up, is read without a lock.
    if (uid == 0) {
        const StoredAvatarInfo* record = ids_.find(id);
        if (record != nullptr && record->state() == kReady) {
            record->copyPath(path);
            return true;
        }
    } else {
        const StoredAvatarInfo* record = users_.find(uid);
        if (record != nullptr && record->avatarId() == id && record->state() == kReady) {
            record->copyPath(path);
            return true;
        }
    }
    return lookUp(uid, id, path);
}

bool OldAvatarManager::lookUp(uint64_t uid, uint32_t avatarId, std::wstring& path) {
    // The configuration and the file system are asked before the lock.
    const std::wstring local = getLocalPath(avatarId, uid);
    const bool ownThere = AvatarIdUtil::isPackedAvatar(avatarId) || exists(local);
    const uint32_t baseId = avatarId & AvatarIdUtil::kBaseAvatarMask;
    const bool hasBase = (avatarId & AvatarIdUtil::kUserAvatarBit) != 0;
    const std::wstring basePath = hasBase ? getLocalPath(baseId, 0) : std::wstring();
    // The base file is looked for only when the own picture is missing, which saves a file check.
    const bool baseThere = hasBase && !ownThere && (AvatarIdUtil::isPackedAvatar(baseId) || exists(basePath));

    std::vector<Start> starts;
    bool result = true;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Read again under the lock, since another thread may have published a record meanwhile.
        // If that one is ready it wins over the older file check above.
        const StoredAvatarInfo* current = findLocked(uid, avatarId);
        AvatarInfo record;
        if (current != nullptr) {
            record = current->unpack();
        } else {
            // A user asked for with another avatar id gets a new record in place of the old one.
            record.avatarId = avatarId;
            record.basePath = basePath;
        }
        if (record.state != kReady) {
            if (ownThere) {
                record.state = kReady;
                record.path = local;
            } else {
                // Waiting for the own picture, or failed a moment ago and not tried again yet.
                const bool coming = wantLocked(local, avatarId, uid, Waiter{uid, avatarId, false}, starts);
                record.state = coming ? kDownloading : kFailed;
            }
        }
        if (current == nullptr || current->state() != record.state) putLocked(uid, record);

        if (record.state == kReady) {
            path = record.path;
        } else {
            // The base picture stands in while the own one is missing.
            if (record.basePath.empty()) {
                path.clear();
            } else if (baseThere) {
                path = record.basePath;
            } else {
                // The result is not needed: whether the base is being fetched or held back after a
                // failure, there is no picture to show yet.
                wantLocked(record.basePath, baseId, uid, Waiter{uid, avatarId, true}, starts);
                path.clear();
            }
            // For a missing picture whose base is there, the first look-up gives false with the
            // base path; one made during the delay after a failure gives true with the same path.
            result = record.state != kDownloading;
        }
    }
    // launch locks mutex_ itself, so the lock above must have been released.
    launch(starts);
    return result;
}

// The caller holds mutex_ and passes the collected starts to launch after unlocking. Setting
// running here, under the lock, makes one look-up the owner of the download; ten users wanting the
// same path give one start and ten waiters. The waiter is noted even when the answer is false, so
// a later fetch of the file reaches it too.
bool OldAvatarManager::wantLocked(const std::wstring& path, uint32_t fileId, uint64_t uid, const Waiter& waiter,
                                  std::vector<Start>& starts) {
    Fetch& fetch = fetches_[path];
    fetch.waiters.insert(waiter);
    if (fetch.running) return true;
    if (fetch.failures > 0 && Clock::steadyNow() < fetch.notBefore) return false;
    // Once stopped nothing starts; the record is answered as waiting.
    if (stopped_) return true;
    fetch.running = true;
    fetch.fileId = fileId;
    fetch.uid = uid;
    starts.push_back(Start{path, fileId, uid});
    return true;
}

void OldAvatarManager::launch(const std::vector<Start>& starts) {
    for (const Start& start : starts) {
        const std::wstring url = getDownloadUrl(start.fileId, start.uid);
        std::shared_ptr<Download::IZefHttpDownloader> downloader;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            downloader = downloader_;
        }
        // The registry is asked outside the lock.
        if (!downloader) downloader = getHttpDownloader();

        std::lock_guard<std::mutex> lock(mutex_);
        auto found = fetches_.find(start.path);
        if (found == fetches_.end() || !found->second.running) continue;
        Fetch& fetch = found->second;
        if (stopped_ || !downloader) {
            // Given up: the next look-up that wants the file claims it again.
            fetch.running = false;
            if (!stopped_) Logger::LogA(3, "OldAvatarManager", "invalid_downloader");
            continue;
        }
        // The first downloader found is kept for later downloads, so uninitialize can cancel them
        // all on one object.
        if (!downloader_) downloader_ = downloader;
        // The lock stays held across the call. uninitialize sets stopped_ under the same lock, so
        // it either came first and was seen above, or comes later and cancels this task. The
        // suffix keeps a half-fetched file from passing for a finished picture in exists.
        const unsigned task = downloader_->download(
            this, url, start.path + kPartSuffix, 0,
            [this, path = start.path](unsigned taskId, Download::DownloadState state,
                                      std::shared_ptr<Download::TaskInfo> info) {
                onDownloadFinished(path, taskId, state, std::move(info));
            },
            Download::DownloadCallback());
        // A stopped downloader sends no completion: nothing would ever end the claim.
        if (task == 0) {
            fetch.running = false;
            continue;
        }
        Logger::LogA(0, kTag, "download_start|uid=%llu, url=%s", ull(start.uid), ZefUtils::WideToUtf8(url).c_str());
    }
}

bool OldAvatarManager::takeFetchedFile(const std::wstring& path) {
    const std::string target = ZefUtils::WideToUtf8(path);
    const std::string part = ZefUtils::WideToUtf8(path + kPartSuffix);
    // The local name decides what the picture must be: a ".jpg" holds a JPEG.
    if (FileSender::ImageCheck::acceptDownload(part, target)) return true;
    Logger::LogA(2, kTag, "download_not_image|path=%s", target.c_str());
    return false;
}

void OldAvatarManager::onDownloadFinished(std::wstring localPath, unsigned taskId, Download::DownloadState state,
                                          std::shared_ptr<Download::TaskInfo> task) {
    if (Framework::moveToLogicThread(callbacks_, this, &OldAvatarManager::onDownloadFinished, localPath, taskId, state,
                                     task)) {
        return;
    }
    Framework::assertOnLogicThread();
    if (state == Download::DownloadSuccess) {
        // A transfer that succeeded but brought no acceptable picture is turned into a failure, so
        // it gets the same delay and fallback as a broken transfer.
        if (takeFetchedFile(localPath)) {
            fshelper::PathHelper::ensureFilePermissions(ZefUtils::WideToUtf8(localPath));
        } else {
            state = Download::DownloadFileFailed;
        }
    }
    const bool fetched = state == Download::DownloadSuccess;
    // Any other state is neither success nor failure: it only ends the claim below, so the waiters
    // stay and the next look-up may start again without a delay.
    const bool failed = state == Download::DownloadTransferFailed || state == Download::DownloadFileFailed;

    std::vector<Announcement> announcements;
    // Users whose own picture failed, with their base picture.
    std::vector<std::pair<Waiter, std::wstring>> fallBacks;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto found = fetches_.find(localPath);
        if (found == fetches_.end()) return;
        Fetch& fetch = found->second;
        fetch.running = false;
        if (fetched) {
            Logger::LogA(0, kTag, "download_success|uid=%llu, path=%s", ull(fetch.uid),
                         ZefUtils::WideToUtf8(localPath).c_str());
            for (const Waiter& waiter : fetch.waiters) {
                const StoredAvatarInfo* current = findLocked(waiter.uid, waiter.avatarId);
                // A user who has changed avatar since keeps the new one; one whose own picture is
                // ready keeps it over a base that comes later.
                if (current == nullptr) continue;
                if (current->state() == kReady) {
                    // A look-up that found the file before this completion ran made the record
                    // ready; whoever waited for it still hears.
                    if (!waiter.base && current->unpack().path == localPath) {
                        announcements.push_back(Announcement{waiter.uid, localPath});
                    }
                    continue;
                }
                // Only the own picture makes a record ready; a base leaves the state alone, so the
                // own one is still awaited.
                if (!waiter.base) {
                    AvatarInfo record = current->unpack();
                    record.state = kReady;
                    record.path = localPath;
                    putLocked(waiter.uid, record);
                }
                // A base is announced to be shown while the own picture is still missing.
                announcements.push_back(Announcement{waiter.uid, localPath});
            }
            // This also drops the failure count, so a later failure of the same file begins again
            // with the first delay.
            fetches_.erase(found);
        } else if (failed) {
            ++fetch.failures;
            // The count is raised first, so the first failure uses retryDelay(1).
            fetch.notBefore = Clock::steadyNow() + retryDelay(fetch.failures);
            Logger::LogA(3, kTag, "download_fail|uid=%llu, path=%s", ull(fetch.uid),
                         ZefUtils::WideToUtf8(localPath).c_str());
            // Every record still waiting for it fails, and asks again after the back-off; a
            // record that waited for it as its base keeps waiting for its own picture.
            for (auto it = fetch.waiters.begin(); it != fetch.waiters.end();) {
                const StoredAvatarInfo* current = findLocked(it->uid, it->avatarId);
                if (current == nullptr) {
                    it = fetch.waiters.erase(it);
                    continue;
                }
                if (!it->base && current->state() == kDownloading) {
                    AvatarInfo record = current->unpack();
                    record.state = kFailed;
                    // Only collected here, because looking for the base file must wait until the
                    // lock is released.
                    if (!record.basePath.empty()) fallBacks.emplace_back(*it, record.basePath);
                    putLocked(it->uid, record);
                }
                ++it;
            }
        }
    }
    fallBackToBase(fallBacks, announcements);
    // Signals go out without the lock: a handler that calls getAvatar may end up in lookUp, which
    // takes mutex_.
    for (const Announcement& announcement : announcements) notifyAvatarUpdated(announcement.uid, announcement.path);
}

// Shows the base picture to users whose own one failed. A base at hand is added to the
// announcements at once; a missing one is claimed with a base waiter, and its own completion
// announces it later.
void OldAvatarManager::fallBackToBase(const std::vector<std::pair<Waiter, std::wstring>>& failed,
                                      std::vector<Announcement>& announcements) {
    std::vector<std::pair<Waiter, std::wstring>> missing;
    for (const auto& entry : failed) {
        const uint32_t baseId = entry.first.avatarId & AvatarIdUtil::kBaseAvatarMask;
        if (AvatarIdUtil::isPackedAvatar(baseId) || exists(entry.second)) {
            announcements.push_back(Announcement{entry.first.uid, entry.second});
        } else {
            missing.push_back(entry);
        }
    }
    if (missing.empty()) return;
    std::vector<Start> starts;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& entry : missing) {
            const Waiter& own = entry.first;
            // The lock was released since the failure was recorded, so the user may have changed
            // avatar by now and no longer need this base.
            if (findLocked(own.uid, own.avatarId) == nullptr) continue;
            wantLocked(entry.second, own.avatarId & AvatarIdUtil::kBaseAvatarMask, own.uid,
                       Waiter{own.uid, own.avatarId, true}, starts);
        }
    }
    launch(starts);
}

void OldAvatarManager::uninitialize() {
    callbacks_.cancelAll();
    std::lock_guard<std::mutex> lock(mutex_);
    // From here on wantLocked claims nothing and launch gives up claims already made, while ready
    // records are still answered. A second call, as from the destructor, finds no downloader and
    // has nothing more to cancel.
    stopped_ = true;
    if (downloader_) {
        // Waits for a completion under way; completions only post, so none waits for this lock.
        downloader_->cancelTasksOf(this);
        downloader_.reset();
    }
}

}  // namespace ZefCore
