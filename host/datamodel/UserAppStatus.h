#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <utility>
#include <string>
#include <vector>

namespace ZefData {
class UserAppStatus;
}

namespace Data {

// One application a user runs: its id, the class of the list it belongs to, and its properties
// (32- or 64-bit values by key). The property data is the form the servers relay between
// clients: per property, the key (4 bytes), the width (1 byte, 4 or 8) and the value, all
// little-endian, in ascending key order.
class UserAppStatus {
public:
    static boost::shared_ptr<UserAppStatus> create(uint32_t appId, uint32_t appClass);

    UserAppStatus() = default;
    UserAppStatus(uint32_t appId_, uint32_t appClass_) : appId(appId_), appClass(appClass_) {}
    virtual ~UserAppStatus() = default;
    UserAppStatus(const UserAppStatus&) = default;
    UserAppStatus& operator=(const UserAppStatus&) = default;

    // Takes the entry's application id and reads its property data; data that does not parse
    // is logged and leaves no properties. False then.
    bool setInfo(const ZefData::UserAppStatus& entry);

    void setProperty(uint32_t key, uint32_t value);
    void setProperty64(uint32_t key, uint64_t value);
    // Writes the value of `key` and answers whether the status has it. A 64-bit value is given
    // to a 32-bit out only when it fits.
    virtual bool getProperty(uint32_t key, uint32_t* out) const;
    virtual bool getProperty(uint32_t key, uint64_t* out) const;

    std::string getPropertyData() const;
    // Replaces the properties with those of `data`; false, with none kept, when it is malformed.
    bool setPropertyData(const std::string& data);

    uint32_t appId = 0;
    uint32_t appClass = 0;

private:
    struct Property {
        uint8_t width = 4;
        uint64_t value = 0;
    };
    using Entry = std::pair<uint32_t, Property>;
    // The entry of `key`, or where it would go.
    std::vector<Entry>::iterator lowerBound(uint32_t key);
    const Entry* find(uint32_t key) const;
    void set(uint32_t key, Property property);
    // By ascending key, each key once: a status holds a handful, and one block of memory is
    // cheaper to make, look through and free than a tree.
    std::vector<Entry> properties_;
};

}  // namespace Data
