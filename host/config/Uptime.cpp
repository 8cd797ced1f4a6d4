#include "host/config/Uptime.h"

#include "host/basekit/Clock.h"

namespace Config {

uint32_t machineUptimeSeconds() {
    // Counts through suspend, so the server time does not fall behind after the machine sleeps.
    return static_cast<uint32_t>(Clock::uptimeSeconds());
}

}  // namespace Config
