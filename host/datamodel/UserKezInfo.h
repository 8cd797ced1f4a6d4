#pragma once

#include <cstdint>

namespace ZefData {
class UserKezInfo;
}

namespace Data {

// A user's Kez record: the uid and seven values, in the order the servers send them (value 3 is
// the Kez value that cool-downs and the sticker test read). A plain value.
class UserKezInfo {
public:
    // Fills the record from the servers' message: its eight fields in order; valid.
    void setInfo(const ZefData::UserKezInfo& message);
    UserKezInfo() = default;
    // Fields 1 to 8 in order; valid.
    explicit UserKezInfo(const ZefData::UserKezInfo& kez);

    uint64_t uid = 0;
    uint32_t value2 = 0;
    uint32_t value3 = 0;
    uint32_t value4 = 0;
    uint32_t value5 = 0;
    uint32_t value6 = 0;
    uint32_t value7 = 0;
    uint32_t value8 = 0;
    // Set when the record was filled from a message (or read back from the database).
    bool valid = false;
};

}  // namespace Data
