#include "host/config/Uptime.h"

#include <time.h>

namespace Config {

uint32_t machineUptimeSeconds() {
    struct timespec ts {};
    // CLOCK_BOOTTIME is monotonic and, unlike CLOCK_MONOTONIC, includes time spent suspended,
    // so the server time does not fall behind after the machine sleeps.
    if (::clock_gettime(CLOCK_BOOTTIME, &ts) != 0 && ::clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec));
}

}  // namespace Config
