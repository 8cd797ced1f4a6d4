/*
 * Turns a buddy recommendation message into a plain record, building the nested user from the
 * message's basic record.
 */
#include "host/datamodel/UserBuddyRecommendInfo.h"

#include "schema/ZefData.pb.h"

namespace Data {

UserBuddyRecommendInfo::UserBuddyRecommendInfo(const ZefData::UserBuddyRecommendInfo& message)
    : user(message.basic_info()), recommendationValue(message.recommendation_value()) {}

}  // namespace Data
