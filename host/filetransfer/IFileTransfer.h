#pragma once

#include <cstdint>
#include <string>

// One upload or download of the host's file-transfer library, as its callbacks see it.
class IFileTransfer {
public:
    virtual ~IFileTransfer() = default;

    // Starts the transfer (once). Its callbacks run on the library's thread, never inside.
    virtual bool start() = 0;
    // Ends the transfer: once it returns, none of its callbacks starts (one running on another
    // thread is waited for; from inside its own callback nothing is waited for).
    virtual void stop() = 0;

    // The file's id on the server: set by the caller for a download, by the server's reply
    // after an upload.
    virtual std::string fileid() const = 0;
    virtual std::wstring filePath() const = 0;
    // Bytes moved so far and in all; equal after a finished transfer.
    virtual uint64_t processed() const = 0;
    virtual uint64_t total() const = 0;
};
