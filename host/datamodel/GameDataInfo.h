#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace Data {

// One game's short record. `valid` and `displayable` follow from `flag` at construction and
// are copied with the record, never set apart. A plain value.
class GameDataInfo {
public:
    GameDataInfo() = default;
    GameDataInfo(uint32_t id_, std::string name_, std::wstring iconPath_, uint32_t flag_, uint64_t expireTime_)
        : id(id_), name(std::move(name_)), iconPath(std::move(iconPath_)), flag(flag_), expireTime(expireTime_),
          valid((flag_ & 0x2) == 0), displayable((flag_ & 0x1) != 0) {}

    uint32_t id = 0;
    // UTF-8.
    std::string name;
    // Full path of the downloaded icon; empty until a download finished.
    std::wstring iconPath;
    uint32_t flag = 0;
    // Seconds since 1970 after which the record counts as expired.
    uint64_t expireTime = 0;
    bool valid = true;
    bool displayable = false;
};

}  // namespace Data
