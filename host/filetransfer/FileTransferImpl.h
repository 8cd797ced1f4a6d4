#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "host/filetransfer/FileSender.h"
#include "host/filetransfer/IFileTransfer.h"
#include "host/net/HttpTransfer.h"

// What every transfer of the library shares: the user block and server it was made with, its
// settings, its callbacks and its outcome. Transfers run on the library's one worker (TLS
// verified); their callbacks on the library's own thread, one finish or error per started
// transfer. The library calls a copy of a callback and keeps its own state, so an owner may
// release the transfer from inside its callback. The copy of the user block's token is cleared
// once the transfer has ended or been stopped.
class FileTransferImpl : public IFileTransfer {
public:
    using Callback = std::function<void(const IFileTransfer* transfer)>;

    FileTransferImpl(const FileSender::UserInfo& user, std::string server);
    // stop().
    ~FileTransferImpl() override;
    FileTransferImpl(const FileTransferImpl&) = delete;
    FileTransferImpl& operator=(const FileTransferImpl&) = delete;

    void setFileSource(FileSender::From from);
    void setFileType(FileSender::Type type);
    void setFilePath(const std::wstring& path);
    void setFileid(const std::string& fileid);
    void setOnProgressCallback(Callback callback);
    void setOnErrorCallback(Callback callback);
    void setOnFinishCallback(Callback callback);
    // Timeouts and caps of this transfer's HTTP exchange (TLS checks stay on); before start().
    void setHttpLimits(const Net::HttpLimits& limits);

    void stop() override;
    std::string fileid() const override;
    std::wstring filePath() const override;
    uint64_t processed() const override;
    uint64_t total() const override;

protected:
    enum class Phase { Idle, Running, Ended, Stopped };

    struct Core {
        // The block's token goes with the transfer's end at the latest.
        ~Core();
        mutable std::mutex mutex;
        const IFileTransfer* self = nullptr;
        FileSender::UserInfo user;
        std::string server;
        FileSender::From from = FileSender::FromUnknown;
        FileSender::Type type = FileSender::TypeUnknown;
        std::wstring filePath;
        std::string fileid;
        uint64_t processed = 0;
        uint64_t total = 0;
        Callback onProgress;
        Callback onError;
        Callback onFinish;
        Net::HttpLimits limits;
        Phase phase = Phase::Idle;
        Net::HttpTransferRunner::TransferId transfer = 0;
    };

    // Idle -> Running; false when already started or stopped.
    bool claimStart();
    // Hands the transfer to the library's worker; false (nothing runs) when stopped meanwhile
    // or the worker refused it.
    bool runTransfer(std::unique_ptr<Net::HttpTransfer> transfer, Net::HttpTransferRunner::Completion completion);
    // Ends a running transfer and posts its finish (after a progress call) or error callback.
    // Nothing happens once it has ended or been stopped. The block's token is cleared then: a
    // transfer does not send it again.
    static void complete(const std::shared_ptr<Core>& core, bool success);

    std::shared_ptr<Core> core_;
};
