#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "host/net/CompletionThread.h"
#include "host/net/HttpTransfer.h"
#include "host/net/IZefHttpDownloader.h"

namespace Download {

// The host's HTTP downloader on libcurl: transfers on one worker, at most kMaxRunning at a
// time (the rest wait in the order they came), bodies through a Net::TempFileWriter, and
// completions on a thread of their own.
class ZefHttpDownloader : public IZefHttpDownloader {
public:
    static constexpr size_t kMaxRunning = 8;

    ZefHttpDownloader();
    explicit ZefHttpDownloader(const Net::HttpLimits& limits);
    // stop().
    ~ZefHttpDownloader() override;
    ZefHttpDownloader(const ZefHttpDownloader&) = delete;
    ZefHttpDownloader& operator=(const ZefHttpDownloader&) = delete;

    unsigned download(const void* owner, const std::wstring& url, const std::wstring& localPath, int flags,
                      DownloadCallback completion, DownloadCallback progress) override;
    void cancelTasksOf(const void* owner) override;

    // Drops every task; no completion starts once it returns and download() gives 0 from then
    // on. The host calls it when it stops.
    void stop();

private:
    struct Task;
    using TaskPtr = std::shared_ptr<Task>;

    // Both with mutex_ held.
    void pumpLocked();
    void finishLocked(const TaskPtr& task, DownloadState state);
    void onTransferDone(const TaskPtr& task, const Net::HttpResult& result);

    const Net::HttpLimits limits_;
    std::mutex mutex_;
    bool stopped_ = false;
    unsigned nextId_ = 1;
    std::deque<TaskPtr> waiting_;
    std::map<unsigned, TaskPtr> running_;
    // Declared last: they stop first, before the task lists go.
    Net::CompletionThread completions_;
    Net::HttpTransferRunner runner_;
};

}  // namespace Download
