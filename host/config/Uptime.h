#pragma once

#include <cstdint>

namespace Config {

// Seconds since the machine started, from a monotonic clock that keeps counting through suspend
// (modulo 2^32). The server-time offset is the server's time minus this value, so whoever
// stores the offset must take the uptime from here as well.
uint32_t machineUptimeSeconds();

}  // namespace Config
