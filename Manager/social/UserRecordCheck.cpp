/*
 * Puts records from the server through a shared RecordCheck, which gathers the verdict while the
 * caller decides what to do with it. The list functions all go through one template that bounds
 * the list, applies the rule of the record type, and then tests the uid for repeats and, if a set
 * is given, for membership in it. The single-record functions hold the rules for fields and can be
 * used alone. Nothing is changed or stored here, so a caller should test the verdict before it
 * uses any record.
 */
#include "Manager/social/UserRecordCheck.h"

namespace ZefCore {

namespace {

using Limits = Net::RecordLimits;

// Each record of a list by its own rule, its uid once, and one of `asked` when given.
template <class Records, class CheckOne, class KeyOf>
void checkList(Net::RecordCheck& check, const Records& records, const char* field,
               const std::unordered_set<uint64_t>* asked, CheckOne checkOne, KeyOf keyOf) {
    // The size is tested before the walk: once the check has failed, the loop condition stops it
    // from starting.
    check.count(static_cast<size_t>(records.size()), Limits::kListEntries, field);
    // A single record (a status push, mostly) cannot repeat a uid: no set to make.
    const bool single = records.size() == 1;
    // Lives for one call, so uids are compared within this list only and not across messages.
    std::unordered_set<uint64_t> seen;
    // Stops after the first record that breaks a rule; later records are then not looked at.
    for (auto it = records.begin(); check.ok() && it != records.end(); ++it) {
        checkOne(check, *it);
        if (single) {
            check.key(keyOf(*it), "uid");
        } else {
            check.unique(keyOf(*it), seen, "uid");
        }
        // Without a set, any uid is accepted here, as for pushes, which answer no request.
        if (asked) check.among(keyOf(*it), *asked, "uid");
    }
}

}  // namespace

// Each rule returns the check, which is what allows the chain. The quoted names label the field a
// rule is about.
void checkBasic(Net::RecordCheck& check, const ZefData::UserBasicInfo& info) {
    check.key(info.uid(), "uid")
        .text(info.user_name(), Limits::kNameBytes, "user_name")
        .text(info.profile_text1(), Limits::kTextBytes, "profile_text1")
        .text(info.avatar(), Limits::kNameBytes, "avatar");
}

void checkZef(Net::RecordCheck& check, const ZefData::UserZefInfo& info) {
    check.key(info.uid(), "uid").text(info.signature(), Limits::kTextBytes, "signature");
}

// The basic part takes precedence. With neither part present, protobuf returns a default zef_info,
// whose uid is 0 unless the schema sets another default.
uint64_t uidOf(const ZefData::UserFullInfo& info) {
    return info.has_basic_info() ? info.basic_info().uid() : info.zef_info().uid();
}

void checkFull(Net::RecordCheck& check, const ZefData::UserFullInfo& info) {
    // At least one part is required, because the uid is read from one of them.
    check.present(info.has_basic_info() || info.has_zef_info(), "basic_info");
    if (info.has_basic_info()) checkBasic(check, info.basic_info());
    if (info.has_zef_info()) {
        const ZefData::UserZefInfo& zef = info.zef_info();
        check.text(zef.signature(), Limits::kTextBytes, "signature");
        // Alone, the Zef part must carry a valid uid itself. Beside a basic part it may leave the
        // uid out, but a uid that is set has to agree: basic 7 with Zef 9 fails, basic 7 with no
        // Zef uid passes.
        if (!info.has_basic_info()) {
            check.key(zef.uid(), "uid");
        } else if (zef.has_uid()) {
            // Both parts are of one user.
            check.same(zef.uid(), info.basic_info().uid(), "zef_info.uid");
        }
    }
    check.text(info.profile_text2(), Limits::kTextBytes, "profile_text2")
        .text(info.profile_text3(), Limits::kTextBytes, "profile_text3");
}

void checkStatus(Net::RecordCheck& check, const ZefData::UserStatus& status) {
    check.key(status.uid(), "uid").count(static_cast<size_t>(status.app_status_lists_size()), Limits::kListEntries,
                                         "app_status_lists");
    // Both levels are bounded before they are walked, and both loops test ok(), so a failure in an
    // inner list ends the outer loop too.
    for (int i = 0; check.ok() && i < status.app_status_lists_size(); ++i) {
        const ZefData::UserAppStatusList& list = status.app_status_lists(i);
        check.count(static_cast<size_t>(list.app_statuses_size()), Limits::kListEntries, "app_statuses");
        for (int j = 0; check.ok() && j < list.app_statuses_size(); ++j) {
            check.text(list.app_statuses(j).app_data(), Limits::kTextBytes, "app_data");
        }
    }
}

void checkBasicList(Net::RecordCheck& check,
                                     const google::protobuf::RepeatedPtrField<ZefData::UserBasicInfo>& records,
                                     const std::unordered_set<uint64_t>* asked) {
    // The lambda tells the template where this record type keeps its uid; the rule itself is the
    // same function used for single records.
    checkList(check, records, "basic_infos", asked, &checkBasic,
              [](const ZefData::UserBasicInfo& info) { return info.uid(); });
}

void checkZefList(Net::RecordCheck& check,
                                   const google::protobuf::RepeatedPtrField<ZefData::UserZefInfo>& records,
                                   const std::unordered_set<uint64_t>* asked) {
    checkList(check, records, "zef_infos", asked, &checkZef,
              [](const ZefData::UserZefInfo& info) { return info.uid(); });
}

void checkFullList(Net::RecordCheck& check,
                                    const google::protobuf::RepeatedPtrField<ZefData::UserFullInfo>& records,
                                    const std::unordered_set<uint64_t>* asked) {
    // uidOf serves as the key because a full record may have its uid in either part.
    checkList(check, records, "full_infos", asked, &checkFull, &uidOf);
}

void checkStatusList(Net::RecordCheck& check,
                                      const google::protobuf::RepeatedPtrField<ZefData::UserStatus>& records,
                                      const std::unordered_set<uint64_t>* asked) {
    checkList(check, records, "statuses", asked, &checkStatus,
              [](const ZefData::UserStatus& status) { return status.uid(); });
}

void checkBuddyList(Net::RecordCheck& check,
                                     const google::protobuf::RepeatedPtrField<ZefData::BuddyInfo>& records) {
    // Buddy lists are taken without a set of expected uids, so only repeats and the record's own
    // rule can reject an entry.
    checkList(
        check, records, "buddies", nullptr,
        [](Net::RecordCheck& c, const ZefData::BuddyInfo& info) {
            // The text checked is field3; "remark_name" is merely the label it is checked under.
            c.key(info.uid(), "uid").text(info.field3(), Limits::kNameBytes, "remark_name");
        },
        [](const ZefData::BuddyInfo& info) { return info.uid(); });
}

void checkKezList(Net::RecordCheck& check,
                                   const google::protobuf::RepeatedPtrField<ZefData::UserKezInfo>& records,
                                   const std::unordered_set<uint64_t>* asked) {
    // The uid is the only field with a rule here; other contents of the record pass unchecked.
    checkList(
        check, records, "kez_infos", asked,
        [](Net::RecordCheck& c, const ZefData::UserKezInfo& info) { c.key(info.uid(), "uid"); },
        [](const ZefData::UserKezInfo& info) { return info.uid(); });
}

}  // namespace ZefCore
