#pragma once

#include <cstdint>
#include <set>
#include <string>

namespace Data {

// One discussion (group chat). A plain value; the database keeps the members and the local
// value apart from the record.
class DiscussionInfo {
public:
    uint64_t id = 0;
    uint64_t owner = 0;
    std::string name;
    uint32_t memberLimit = 0;
    // Bit 0: the discussion is permanent; other bits are carried unchanged.
    uint32_t flags = 0;
    uint32_t infoVersion = 0;
    // The user is no longer in the discussion; the record stays.
    bool deleted = false;
    // The client's own value, always an unsigned 32-bit number; never sent to the server.
    uint64_t localValue = 0;
    std::set<uint64_t> members;
};

}  // namespace Data
