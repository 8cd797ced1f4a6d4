#pragma once

#include <cstdint>
#include <string>

namespace Data {

// One entry of a user's recent game list. A plain value.
class UserRecentGameListInfo {
public:
    uint64_t uid = 0;
    uint32_t gameId = 0;
    std::wstring iconPath;
    // Time of the log entry; lists are held in descending order of it.
    int64_t logTime = 0;
};

}  // namespace Data
