#pragma once

#include <cstdint>

#include "host/datamodel/UserInfo.h"

namespace ZefData {
class UserBuddyRecommendInfo;
}

namespace Data {

// One user the servers recommend as a buddy: the user's basic record and the recommendation
// value (the higher, the more recommended). A plain value, shared once made.
class UserBuddyRecommendInfo {
public:
    UserBuddyRecommendInfo() = default;
    // The basic record of field 1 (an empty one when absent) and the value of field 2.
    explicit UserBuddyRecommendInfo(const ZefData::UserBuddyRecommendInfo& message);

    UserInfo user;
    uint32_t recommendationValue = 0;
};

}  // namespace Data
