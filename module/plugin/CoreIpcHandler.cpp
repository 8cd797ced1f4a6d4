/*
 * Keeps one IPC handler per process in a function-local static.
 */
#include "module/plugin/CoreIpcHandler.h"

namespace ZefCore {

CoreIpcHandler& CoreIpcHandler::instance() {
    static CoreIpcHandler handler;
    return handler;
}

}  // namespace ZefCore
