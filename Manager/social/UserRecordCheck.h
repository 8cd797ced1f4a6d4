#pragma once

#include <cstdint>
#include <unordered_set>

#include "runtime/net/RecordCheck.h"
#include "schema/ZefData.pb.h"

// The rules the user records from the server keep before they reach a cache: each names a user
// (uid not 0), once per message and, where it answers a request, one the request asked for; its
// texts and lists are bounded. Each function adds its rules to `check`.
namespace ZefCore {

void checkBasic(Net::RecordCheck& check, const ZefData::UserBasicInfo& info);
void checkZef(Net::RecordCheck& check, const ZefData::UserZefInfo& info);
// Its basic or Zef part is there; both, when both are, of one user.
void checkFull(Net::RecordCheck& check, const ZefData::UserFullInfo& info);
void checkStatus(Net::RecordCheck& check, const ZefData::UserStatus& status);
// The user a full record describes, as Data::UserInfo reads it.
uint64_t uidOf(const ZefData::UserFullInfo& info);

// Lists: bounded, each record by its rule, each uid once and, with `asked`, one asked for.
void checkBasicList(Net::RecordCheck& check, const google::protobuf::RepeatedPtrField<ZefData::UserBasicInfo>& records,
                    const std::unordered_set<uint64_t>* asked);
void checkZefList(Net::RecordCheck& check, const google::protobuf::RepeatedPtrField<ZefData::UserZefInfo>& records,
                  const std::unordered_set<uint64_t>* asked);
void checkFullList(Net::RecordCheck& check, const google::protobuf::RepeatedPtrField<ZefData::UserFullInfo>& records,
                   const std::unordered_set<uint64_t>* asked);
void checkStatusList(Net::RecordCheck& check, const google::protobuf::RepeatedPtrField<ZefData::UserStatus>& records,
                     const std::unordered_set<uint64_t>* asked);
void checkBuddyList(Net::RecordCheck& check, const google::protobuf::RepeatedPtrField<ZefData::BuddyInfo>& records);
void checkKezList(Net::RecordCheck& check, const google::protobuf::RepeatedPtrField<ZefData::UserKezInfo>& records,
                  const std::unordered_set<uint64_t>* asked);

}  // namespace ZefCore
