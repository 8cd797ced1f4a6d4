#include "host/datamodel/UserAppStatus.h"

#include <limits>

#include "host/basekit/Logger.h"
#include "schema/ZefData.pb.h"

namespace Data {

namespace {

void putLittleEndian(std::string& out, uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

uint64_t getLittleEndian(const std::string& in, size_t pos, int width) {
    uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(in[pos + static_cast<size_t>(i)]);
    return value;
}

}  // namespace

boost::shared_ptr<UserAppStatus> UserAppStatus::create(uint32_t appId, uint32_t appClass) {
    return boost::shared_ptr<UserAppStatus>(new UserAppStatus(appId, appClass));
}

bool UserAppStatus::setInfo(const ZefData::UserAppStatus& entry) {
    appId = entry.app_id();
    if (setPropertyData(entry.app_data())) return true;
    Logger::LogA(2, "ZefUserInfo", "app_status_bad_data|app=%u, size=%zu", appId, entry.app_data().size());
    return false;
}

void UserAppStatus::setProperty(uint32_t key, uint32_t value) { properties_[key] = Property{4, value}; }

void UserAppStatus::setProperty64(uint32_t key, uint64_t value) { properties_[key] = Property{8, value}; }

bool UserAppStatus::getProperty(uint32_t key, uint32_t* out) const {
    auto it = properties_.find(key);
    if (it == properties_.end() || !out || it->second.value > std::numeric_limits<uint32_t>::max()) return false;
    *out = static_cast<uint32_t>(it->second.value);
    return true;
}

bool UserAppStatus::getProperty(uint32_t key, uint64_t* out) const {
    auto it = properties_.find(key);
    if (it == properties_.end() || !out) return false;
    *out = it->second.value;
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
    std::map<uint32_t, Property> parsed;
    size_t pos = 0;
    while (pos < data.size()) {
        if (data.size() - pos < 5) {
            properties_.clear();
            return false;
        }
        const uint32_t key = static_cast<uint32_t>(getLittleEndian(data, pos, 4));
        const uint8_t width = static_cast<uint8_t>(data[pos + 4]);
        pos += 5;
        if ((width != 4 && width != 8) || data.size() - pos < width) {
            properties_.clear();
            return false;
        }
        parsed[key] = Property{width, getLittleEndian(data, pos, width)};
        pos += width;
    }
    properties_.swap(parsed);
    return true;
}

}  // namespace Data
