#pragma once

#include "host/framework/BaseIpcHandler.h"

namespace ZefCore {

// The module's IPC handler: one per process, made on first use.
class CoreIpcHandler : public Framework::BaseIpcHandler {
public:
    static CoreIpcHandler& instance();

protected:
    void onIdle() override {}
};

}  // namespace ZefCore
