/*
 * Downloads URLs to local files, a limited number at a time. A task goes from download() into
 * waiting_, is moved to running_ by pumpLocked() when a slot is free, and ends in
 * onTransferDone(), which commits or discards its file. mutex_ guards both lists, and being in
 * running_ is what entitles a finished transfer to replace the file and report. Results are posted
 * to a separate completion thread, so callbacks do not run under the lock.
 */
#include "host/net/ZefHttpDownloader.h"

#include <exception>
#include <utility>
#include <vector>

#include "host/basekit/Logger.h"
#include "host/basekit/StringUtil.h"
#include "host/net/TempFileWriter.h"

namespace Download {

namespace {
const char* const kTag = "ZefHttpDownloader";
}  // namespace

// One download from request to result. It is shared by the list it stands in and by the completion
// given to the runner, so a task cancelled in mid-transfer lives until that completion is gone.
struct ZefHttpDownloader::Task {
    unsigned id = 0;
    const void* owner = nullptr;
    std::string url;
    DownloadCallback completion;
    std::shared_ptr<TaskInfo> info;
    // Touched only by the runner's worker once the transfer runs.
    Net::TempFileWriter file;
    // Set by the sink when the file refused bytes, so that the result is reported as a file
    // failure and not as a transfer failure.
    bool writeFailed = false;
    Net::HttpTransferRunner::TransferId transfer = 0;

    Task(std::string path) : file(std::move(path)) {}
};

ZefHttpDownloader::ZefHttpDownloader() : ZefHttpDownloader(Net::HttpLimits()) {}

ZefHttpDownloader::ZefHttpDownloader(const Net::HttpLimits& limits)
    : limits_(limits), completions_("ZefDownloadDone"), runner_("ZefDownload") {}

ZefHttpDownloader::~ZefHttpDownloader() { stop(); }

unsigned ZefHttpDownloader::download(const void* owner, const std::wstring& url, const std::wstring& localPath,
                                     int /*flags*/, DownloadCallback completion, DownloadCallback /*progress*/) {
    try {
        auto task = std::make_shared<Task>(ZefUtils::WideToUtf8(localPath));
        task->owner = owner;
        task->url = ZefUtils::WideToUtf8(url);
        task->completion = std::move(completion);
        task->info = std::make_shared<TaskInfo>();
        task->info->url = url;
        task->info->localPath = localPath;

        std::lock_guard<std::mutex> lock(mutex_);
        if (stopped_) return 0;
        task->id = nextId_++;
        // 0 is what download() returns when there is no task, so the counter skips it when it
        // wraps round.
        if (nextId_ == 0) nextId_ = 1;
        // The address is not logged: its query may carry keys.
        if (!Net::isHttpUrl(task->url) || url.find(L'\0') != std::wstring::npos) {
            Logger::LogA(2, kTag, "download_refused|task=%u, reason=bad_url", task->id);
            // A refused address or path still gets an id, and the failure arrives through the
            // completion like any other result.
            finishLocked(task, DownloadTransferFailed);
            return task->id;
        }
        if (!Net::isSafeLocalPath(task->file.destination()) || localPath.find(L'\0') != std::wstring::npos) {
            Logger::LogA(2, kTag, "download_refused|task=%u, reason=bad_path", task->id);
            finishLocked(task, DownloadFileFailed);
            return task->id;
        }
        waiting_.push_back(task);
        Logger::LogA(0, kTag, "download_queued|task=%u", task->id);
        pumpLocked();
        return task->id;
    } catch (const std::exception& e) {
        Logger::LogA(3, kTag, "download_failed|reason=%s", e.what());
    }
    return 0;
}

void ZefHttpDownloader::pumpLocked() {
    while (running_.size() < kMaxRunning && !waiting_.empty() && !stopped_) {
        TaskPtr task = std::move(waiting_.front());
        waiting_.pop_front();
        // The temporary file is created when a slot is free and not when the task is queued, so
        // waiting tasks hold no descriptor.
        if (!task->file.open()) {
            Logger::LogA(2, kTag, "download_failed|task=%u, reason=temp_file", task->id);
            finishLocked(task, DownloadFileFailed);
            continue;
        }
        Task* raw = task.get();
        auto transfer = std::make_unique<Net::HttpTransfer>(task->url, limits_, [raw](const char* data, size_t size) {
            if (raw->file.write(data, size)) return true;
            raw->writeFailed = true;
            return false;
        });
        // The completion holds the task, and with it the sink's target, until the transfer ends.
        task->transfer = runner_.start(std::move(transfer), [this, task](Net::HttpTransfer&, const Net::HttpResult& result) {
            onTransferDone(task, result);
        });
        // An id of 0 means the runner did not take the transfer; the temporary file is already
        // open by now and has to go.
        if (task->transfer == 0) {
            task->file.discard();
            finishLocked(task, DownloadTransferFailed);
            continue;
        }
        // Entered after the start, yet in time: the caller holds mutex_, and onTransferDone()
        // needs it before it looks the task up.
        running_.emplace(task->id, task);
    }
}

// On the runner's worker. The downloader outlives it: stop() ends the runner first.
void ZefHttpDownloader::onTransferDone(const TaskPtr& task, const Net::HttpResult& result) {
    DownloadState state = DownloadSuccess;
    // Tested ahead of the transfer's own result, because a sink that returned false may show up
    // there as a failed transfer as well.
    if (task->writeFailed) {
        state = DownloadFileFailed;
        Logger::LogA(2, kTag, "download_failed|task=%u, reason=write", task->id);
    } else if (!result.ok()) {
        state = DownloadTransferFailed;
        Logger::LogA(2, kTag, "download_failed|task=%u, err=%s, detail=%s", task->id,
                     Net::httpErrorName(result.error), result.detail.c_str());
    } else if (result.status < 200 || result.status > 299) {
        state = DownloadTransferFailed;
        Logger::LogA(2, kTag, "download_failed|task=%u, status=%u", task->id, result.status);
    }

    std::lock_guard<std::mutex> lock(mutex_);
    // Removing the entry doubles as the test for cancellation: cancelTasksOf() and stop() take
    // tasks out of running_ first, so nothing is found here.
    if (running_.erase(task->id) == 0) {
        // Cancelled meanwhile: nothing is reported and nothing replaces the file.
        task->file.discard();
        return;
    }
    // The rename happens with mutex_ held, so a cancellation comes either before it, and was seen
    // above, or after the file is complete.
    if (state == DownloadSuccess && !task->file.commit()) {
        state = DownloadFileFailed;
        Logger::LogA(2, kTag, "download_failed|task=%u, reason=rename", task->id);
    }
    if (state != DownloadSuccess) task->file.discard();
    if (state == DownloadSuccess) Logger::LogA(0, kTag, "download_done|task=%u", task->id);
    finishLocked(task, state);
    // This task's slot is free now, so the next waiting one can start.
    pumpLocked();
}

void ZefHttpDownloader::finishLocked(const TaskPtr& task, DownloadState state) {
    if (!task->completion) return;
    // Posted under the lock, so cancelTasksOf either finds the task or drops this completion.
    DownloadCallback completion = std::move(task->completion);
    const unsigned id = task->id;
    std::shared_ptr<TaskInfo> info = task->info;
    // The posted function holds the id, the info and the callback but not the task, so it does not
    // keep the file writer alive.
    completions_.post(task->owner, [completion, id, state, info] { completion(id, state, info); });
}

void ZefHttpDownloader::cancelTasksOf(const void* owner) {
    // Declared outside the locked block, so the references collected here are released after
    // mutex_ is.
    std::vector<TaskPtr> dropped;
    std::vector<Net::HttpTransferRunner::TransferId> transfers;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = waiting_.begin(); it != waiting_.end();) {
            if ((*it)->owner == owner) {
                dropped.push_back(std::move(*it));
                it = waiting_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = running_.begin(); it != running_.end();) {
            if (it->second->owner == owner) {
                // The transfer id has to be read before the next line moves the task pointer out
                // of the entry.
                transfers.push_back(it->second->transfer);
                dropped.push_back(std::move(it->second));
                it = running_.erase(it);
            } else {
                ++it;
            }
        }
        if (!dropped.empty()) Logger::LogA(1, kTag, "download_cancelled|count=%zu", dropped.size());
        // The slots freed here go to the waiting tasks of other owners.
        pumpLocked();
    }
    // Outside the lock: the runner may be waiting for a transfer's completion, which takes it.
    for (auto id : transfers) runner_.cancel(id);
    // Comes last: the tasks dropped above can post nothing more, so this removes what they had
    // posted before.
    completions_.cancel(owner);
}

// The lists are emptied before the runner stops, so a transfer that ends meanwhile finds no entry
// in running_ and discards its file. The runner stops without mutex_ held, because
// onTransferDone() takes it, and the completion thread follows once its source is quiet.
void ZefHttpDownloader::stop() {
    std::deque<TaskPtr> waiting;
    std::map<unsigned, TaskPtr> running;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopped_ = true;
        waiting.swap(waiting_);
        running.swap(running_);
    }
    runner_.stop();
    completions_.stop();
}

}  // namespace Download
