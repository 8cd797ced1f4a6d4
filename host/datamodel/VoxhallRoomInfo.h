#pragma once

#include <cstdint>

namespace Data {

// A voice room as the chat module announces it when the user joins one. Only its two key
// values are read here: they identify the room to the chat module's room manager.
class VoxhallRoomInfo {
public:
    uint32_t firstKey = 0;
    uint32_t secondKey = 0;
};

}  // namespace Data
