/*
 * Turns an update check into an atomic count and a log line numbered from 1, always returning
 * true.
 */
#include "host/appinfo/UpdateProcessManager.h"

#include "host/basekit/Logger.h"

namespace ZefGame {

bool UpdateProcessManager::startUpdateCheck() {
    const uint64_t n = checks_.fetch_add(1) + 1;
    Logger::LogA(1, "ZefUpdateProcess", "start_update_check|n=%llu", static_cast<unsigned long long>(n));
    return true;
}

}  // namespace ZefGame
