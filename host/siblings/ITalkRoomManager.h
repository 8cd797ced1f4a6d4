#pragma once

#include <cstdint>
#include <string>

namespace ZefIm {

// Identifies a voice room: the two values that a voice-room application status carries.
struct TalkRoomKey {
    uint64_t first = 0;
    uint64_t second = 0;
};

// The chat module's record of a voice room.
struct TalkRoomInfo {
    uint32_t roomNumber = 0;
    std::string name;
    std::string displayName;
};

// The chat module's voice-room manager (a sibling module).
class ITalkRoomManager {
public:
    virtual ~ITalkRoomManager() = default;
    // Fills `out` when the room is known and says so; `out` stays as it is otherwise.
    virtual bool getTalkRoomInfo(TalkRoomKey key, TalkRoomInfo& out) = 0;
};

}  // namespace ZefIm
