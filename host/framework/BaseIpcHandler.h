#pragma once

#include <mutex>

namespace Framework {

// Base of a module's IPC handler: the endpoint through which other processes of the product
// reach the module. Nothing here talks to other processes yet; the handler keeps its state so
// the module's start and stop can drive it.
class BaseIpcHandler {
public:
    BaseIpcHandler() = default;
    virtual ~BaseIpcHandler() = default;
    BaseIpcHandler(const BaseIpcHandler&) = delete;
    BaseIpcHandler& operator=(const BaseIpcHandler&) = delete;

    // Starts the handler; `mode` selects the endpoint kind (2: the client's main process).
    // False when it was started already.
    virtual bool init(int mode);
    // Stops the handler; false when it was not started.
    virtual bool uninit();

    bool isStarted() const;
    int mode() const;

protected:
    // Called while the handler is started and idle; derived handlers may do periodic work.
    virtual void onIdle() {}

private:
    mutable std::mutex mutex_;
    bool started_ = false;
    int mode_ = 0;
};

}  // namespace Framework
