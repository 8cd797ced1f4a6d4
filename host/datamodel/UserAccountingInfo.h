#pragma once

#include <cstdint>

namespace Data {

// The signed-in user's accounting record: the one value the client keeps of the servers'
// accounting message, and whether it was ever received. A plain value.
class UserAccountingInfo {
public:
    uint32_t value = 0;
    bool valid = false;
};

}  // namespace Data
