/*
 * Guards a started flag and a mode with one mutex, so when two threads race to start, the later
 * one gets false.
 */
#include "host/framework/BaseIpcHandler.h"

#include "host/basekit/Logger.h"

namespace Framework {

bool BaseIpcHandler::init(int mode) {
    std::lock_guard<std::mutex> lock(mutex_);
    // After init(2), a second init(1) returns false here and the mode stays 2.
    if (started_) return false;
    started_ = true;
    mode_ = mode;
    Logger::LogA(1, "ZefIpc", "ipc_init|mode=%d", mode);
    return true;
}

bool BaseIpcHandler::uninit() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_) return false;
    // mode_ is left as it was, so mode() still returns the last value after a stop.
    started_ = false;
    Logger::LogA(1, "ZefIpc", "ipc_uninit");
    return true;
}

bool BaseIpcHandler::isStarted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
}

int BaseIpcHandler::mode() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return mode_;
}

}  // namespace Framework
