#pragma once

#include <cstdint>

namespace Data {

// One past login of this machine. A plain value.
class LoginHistoryInfo {
public:
    LoginHistoryInfo() = default;
    LoginHistoryInfo(uint64_t uid_, uint32_t value_, uint64_t time_) : uid(uid_), value(value_), time(time_) {}

    uint64_t uid = 0;
    // Kept and copied; the module does not read it.
    uint32_t value = 0;
    // When the login happened, seconds.
    uint64_t time = 0;
};

}  // namespace Data
