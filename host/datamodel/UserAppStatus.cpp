/*
 * Converts an application's properties between a sorted vector and the byte form relayed by the
 * servers. setInfo passes an entry's data to setPropertyData, which parses into a separate vector
 * and swaps it in at the end. The setters keep the key order that the binary searches rely on, and
 * getPropertyData writes in that same order.
 */
#include "host/datamodel/UserAppStatus.h"

#include <algorithm>
#include <boost/make_shared.hpp>
#include <limits>

#include "host/basekit/Logger.h"
#include "schema/ZefData.pb.h"

namespace Data {

namespace {

// Shifts make the result independent of the machine's byte order: 0x0102 with width 4 gives 02 01
// 00 00.
void putLittleEndian(std::string& out, uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

uint64_t getLittleEndian(const std::string& in, size_t pos, int width) {
    uint64_t value = 0;
    // Starts at the highest byte, so each shift makes room for the next lower one. The unsigned
    // char cast keeps bytes from 0x80 up from sign-extending. The caller must have checked that
    // width bytes exist at pos.
    for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(in[pos + static_cast<size_t>(i)]);
    return value;
}

}  // namespace

boost::shared_ptr<UserAppStatus> UserAppStatus::create(uint32_t appId, uint32_t appClass) {
    return boost::make_shared<UserAppStatus>(appId, appClass);
}

bool UserAppStatus::setInfo(const ZefData::UserAppStatus& entry) {
    // Set before the data is parsed, so the id changes even when the result is false; appClass is
    // left alone.
    appId = entry.app_id();
    if (setPropertyData(entry.app_data())) return true;
    Logger::LogA(2, "ZefUserInfo", "app_status_bad_data|app=%u, size=%zu", appId, entry.app_data().size());
    return false;
}

std::vector<UserAppStatus::Entry>::iterator UserAppStatus::lowerBound(uint32_t key) {
    return std::lower_bound(properties_.begin(), properties_.end(), key,
                            [](const Entry& entry, uint32_t k) { return entry.first < k; });
}

// The pointer refers into the vector, so it must not be kept across a set or setPropertyData.
const UserAppStatus::Entry* UserAppStatus::find(uint32_t key) const {
    const auto it = std::lower_bound(properties_.begin(), properties_.end(), key,
                                     [](const Entry& entry, uint32_t k) { return entry.first < k; });
    return it != properties_.end() && it->first == key ? &*it : nullptr;
}

void UserAppStatus::set(uint32_t key, Property property) {
    const auto it = lowerBound(key);
    if (it != properties_.end() && it->first == key) {
        // Replaces the width with the value: a key set as 64-bit and then through setProperty is
        // written with 4 bytes.
        it->second = property;
    } else {
        properties_.insert(it, Entry{key, property});
    }
}

void UserAppStatus::setProperty(uint32_t key, uint32_t value) { set(key, Property{4, value}); }

void UserAppStatus::setProperty64(uint32_t key, uint64_t value) { set(key, Property{8, value}); }

bool UserAppStatus::getProperty(uint32_t key, uint32_t* out) const {
    const Entry* entry = find(key);
    // Tests the value, not the stored width: an 8-byte property holding 7 can be read here, one
    // holding 4294967296 cannot. A refusal leaves the output untouched.
    if (!entry || !out || entry->second.value > std::numeric_limits<uint32_t>::max()) return false;
    *out = static_cast<uint32_t>(entry->second.value);
    return true;
}

bool UserAppStatus::getProperty(uint32_t key, uint64_t* out) const {
    const Entry* entry = find(key);
    if (!entry || !out) return false;
    *out = entry->second.value;
    return true;
}

std::string UserAppStatus::getPropertyData() const {
    std::string data;
    for (const auto& p : properties_) {
        putLittleEndian(data, p.first, 4);
        data.push_back(static_cast<char>(p.second.width));
        putLittleEndian(data, p.second.value, p.second.width);
    }
    return data;
}

bool UserAppStatus::setPropertyData(const std::string& data) {
    std::vector<Entry> parsed;
    // The smallest record is 9 bytes (4 + 1 + 4), so this bounds the count from above: 26 bytes
    // reserve 3 entries.
    parsed.reserve(data.size() / 9 + 1);
    bool ascending = true;
    size_t pos = 0;
    while (pos < data.size()) {
        if (data.size() - pos < 5) {
            properties_.clear();
            return false;
        }
        const uint32_t key = static_cast<uint32_t>(getLittleEndian(data, pos, 4));
        const uint8_t width = static_cast<uint8_t>(data[pos + 4]);
        pos += 5;
        // Here pos is at most the data size, so the subtraction cannot wrap. Width 8 with 6 bytes
        // left fails, and the properties held before the call are dropped too.
        if ((width != 4 && width != 8) || data.size() - pos < width) {
            properties_.clear();
            return false;
        }
        // Equal keys count as out of order, so duplicates also reach the merge below.
        if (!parsed.empty() && parsed.back().first >= key) ascending = false;
        parsed.emplace_back(key, Property{width, getLittleEndian(data, pos, width)});
        pos += width;
    }
    if (!ascending) {
        // Data out of order, or with a key twice: sorted, and the later value of a key wins.
        std::stable_sort(parsed.begin(), parsed.end(),
                         [](const Entry& a, const Entry& b) { return a.first < b.first; });
        std::vector<Entry> unique;
        unique.reserve(parsed.size());
        // Equal keys are still in input order after the stable sort, so overwriting the last entry
        // keeps the latest: keys 3, 1, 3 end as 1 and the second 3.
        for (const Entry& entry : parsed) {
            if (!unique.empty() && unique.back().first == entry.first) {
                unique.back() = entry;
            } else {
                unique.push_back(entry);
            }
        }
        parsed.swap(unique);
    }
    properties_.swap(parsed);
    return true;
}

}  // namespace Data
