#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "host/datamodel/UserAppStatus.h"

namespace ZefData {
class BuddyInfo;
class UserBasicInfo;
class UserFullInfo;
class UserZefInfo;
}  // namespace ZefData

namespace Data {

// What the client knows about one user, in the parts the servers send apart and the database
// keeps apart: basic, Zef, full and buddy. A record carries a part once it was filled from one
// (the part's flag says so): `complete` for the basic part, `hasZefInfo`, `hasFullInfo` and
// `buddy` for the others. Rules every user of the record keeps:
// - a record is complete once it holds a basic part (also when read from the database);
// - a merge takes only the parts the other record carries;
// - a save stores only the parts the record carries; the others stay as stored;
// - the display name is the remark name, else the name.
// Status, application statuses and `zefRefreshed` are not stored; `complete` follows from the
// stored basic part.
// A plain value; copies share the application-status objects, which nobody changes once made.
class UserInfo {
public:
    UserInfo() = default;
    // Each fills the parts its message carries and sets their flags: a basic or a Zef record
    // its own part; a full record the full part and the basic and Zef parts it holds; a buddy
    // record the buddy part.
    explicit UserInfo(const ZefData::UserBasicInfo& basic);
    explicit UserInfo(const ZefData::UserZefInfo& zef);
    explicit UserInfo(const ZefData::UserFullInfo& full);
    explicit UserInfo(const ZefData::BuddyInfo& buddyInfo);

    // Takes the named parts of `other`, each only when `other` carries it; the uid too while
    // this record has none.
    void mergeUserInfoOnly(const UserInfo& other, bool withBasic, bool withZef, bool withFull);
    // The same, moving the texts out of `other` (a record read only to be merged).
    void mergeUserInfoOnly(UserInfo&& other, bool withBasic, bool withZef, bool withFull);
    // Takes the buddy part of `other` when it carries one.
    void mergeBuddyInfoOnly(const UserInfo& other);
    void mergeBuddyInfoOnly(UserInfo&& other);
    // Drops the buddy part.
    void removeAsBuddy();

    bool isBuddy() const { return buddy; }
    // Statuses 0, 0x1201 and 0x2201 count as not online.
    bool isOnline() const;
    std::string getDisplayName() const { return remarkName.empty() ? name : remarkName; }
    // True when `text` is not empty and found, ASCII case folded, in the name, the remark name
    // or the uid's decimal text.
    bool isMatchedWithSearchText(const std::string& text) const;

    // Merges the parts `other` carries (by their flags) into this record. With `withStatus` the
    // status and both application-status lists are taken too; without, they stay.
    void setInfo(const UserInfo& other, bool withStatus);
    // Merges the servers' full record: the basic and Zef parts when the message carries them,
    // the full part always. Status and application statuses stay.
    void setInfo(const ZefData::UserFullInfo& info);

    // Adds an application this user runs on the PC; one with the same application id is
    // replaced in place.
    void addUserPcAppStatus(const boost::shared_ptr<UserAppStatus>& status);
    // Removes every PC application status of the application.
    void removeUserPcAppStatus(uint32_t appId);

    // Replaces the list of one class with `statuses` (class 1 is the PC list, the others share
    // the further list, in ascending class order, each class's entries in the order given).
    // Answers how many application ids the new list holds that the class's old list lacked:
    // non-zero when the user started an application.
    unsigned updateUserAppStatus(uint32_t appClass, const std::vector<boost::shared_ptr<UserAppStatus>>& statuses);
    // Drops the lists of every class not in `keptClasses`.
    void cleanUserAppStatusList(const std::set<uint32_t>& keptClasses);

    // Basic part.
    uint64_t uid = 0;
    std::string name;
    std::string profileText1;
    // Bytes.
    std::string avatarName;
    uint32_t basicVersion = 0;
    // Set once the record holds a basic part.
    bool complete = false;

    // Zef part.
    std::string signature;
    uint32_t zefVersion = 0;
    bool hasZefInfo = false;
    // Set when the Zef part was refreshed from the server in this run; not stored.
    bool zefRefreshed = false;

    // Full part.
    uint32_t profileNumber = 0;
    std::string profileText2;
    std::string profileText3;
    bool hasFullInfo = false;

    // Buddy part.
    bool buddy = false;
    std::string remarkName;
    // The buddy record's second field, carried as it came.
    uint32_t buddyValue = 0;

    // Not stored.
    uint32_t status = 0;
    // Class 1, oldest first.
    std::vector<boost::shared_ptr<UserAppStatus>> pcAppStatuses;
    // Every other class, grouped by class in ascending order; each entry's appClass says which.
    std::vector<boost::shared_ptr<UserAppStatus>> otherAppStatuses;
};

}  // namespace Data
