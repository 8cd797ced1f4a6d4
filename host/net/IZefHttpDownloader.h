#pragma once

#include <functional>
#include <memory>
#include <string>

namespace Download {

// How a download ended. Callers test for 0; the failures say which side failed.
enum DownloadState {
    DownloadSuccess = 0,
    // Refused address, no 2xx status, timeout, dropped connection, body over the cap.
    DownloadTransferFailed = 1,
    // Refused local path, no folder, write or rename failed.
    DownloadFileFailed = 2,
};

// What a task was asked to do, handed to its completion.
struct TaskInfo {
    std::wstring url;
    std::wstring localPath;
};

// A task's completion: task id, final state, the task's address and path.
using DownloadCallback = std::function<void(unsigned taskId, DownloadState state, std::shared_ptr<TaskInfo> task)>;

// The host's HTTP downloader. Each task fetches one address into one local file. Its
// completion runs once, on the downloader's own thread, never inside download(). The file at
// the local path is replaced only by a complete body; after a failure it is as it was.
class IZefHttpDownloader {
public:
    virtual ~IZefHttpDownloader() = default;

    // owner: any pointer that names the caller for cancelTasksOf (never dereferenced).
    // flags: unused, callers pass 0. progress: unused, callers pass it empty.
    // Returns the task id (from 1 on); 0 when the downloader has stopped, in which case no
    // completion follows. A refused address or path still gets its failure completion.
    virtual unsigned download(const void* owner, const std::wstring& url, const std::wstring& localPath, int flags,
                              DownloadCallback completion, DownloadCallback progress) = 0;

    // Drops every task of `owner`. Once it returns, no completion of the owner starts; one
    // running on another thread is waited for, so it must not be called from inside one of the
    // owner's completions while holding a lock that completion takes. Called from inside a
    // completion it does not wait.
    virtual void cancelTasksOf(const void* owner) = 0;
};

}  // namespace Download
