#pragma once

#include <cstdint>

namespace Data {

// The versions of one versioned list, keyed by (kind, id); the counters mean what the kind's
// owner makes them mean. A plain value.
class ListVersionInfo {
public:
    ListVersionInfo() = default;
    ListVersionInfo(uint64_t id_, int32_t kind_, uint32_t first, uint32_t second, uint32_t third)
        : id(id_), kind(kind_), firstCounter(first), secondCounter(second), thirdCounter(third) {}

    uint64_t id = 0;
    int32_t kind = 0;
    uint32_t firstCounter = 0;
    uint32_t secondCounter = 0;
    uint32_t thirdCounter = 0;
};

}  // namespace Data
