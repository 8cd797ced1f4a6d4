#pragma once

#include "host/net/CompletionThread.h"
#include "host/net/HttpTransfer.h"

namespace FileTransfer {

// The library's two threads, shared by every transfer of the process: one worker for the
// HTTP exchanges and one for the callbacks. Made at the first transfer and kept to the end of
// the process, so no transfer can outlive them.
class TransferEngine {
public:
    static TransferEngine& instance();

    Net::HttpTransferRunner& runner() { return runner_; }
    Net::CompletionThread& callbacks() { return callbacks_; }

private:
    TransferEngine();

    Net::HttpTransferRunner runner_;
    Net::CompletionThread callbacks_;
};

}  // namespace FileTransfer
