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

    // Takes every field of `other` and unites the member sets: no member is removed. Copy
    // assignment stays a plain copy.
    void mergeFrom(const DiscussionInfo& other) {
        id = other.id;
        owner = other.owner;
        name = other.name;
        memberLimit = other.memberLimit;
        flags = other.flags;
        infoVersion = other.infoVersion;
        deleted = other.deleted;
        localValue = other.localValue;
        members.insert(other.members.begin(), other.members.end());
    }
};

}  // namespace Data
