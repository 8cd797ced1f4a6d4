/*
 * Builds and merges records of one user out of parts that arrive separately, and keeps the lists
 * of applications the user runs. A constructor or merge that fills a part also sets that part's
 * flag, and later merges read those flags to decide what to take, so a partial record does not
 * blank what is already known. Presence data has no flag and is replaced through its own methods
 * or on request in setInfo. Nothing here locks, so callers sharing a record between threads must
 * do so themselves.
 */
#include "host/datamodel/UserInfo.h"

#include <algorithm>
#include <utility>

#include "schema/ZefData.pb.h"

namespace Data {

namespace {

// The statuses that do not count as online: offline, and the two a user shows while appearing
// away from the client.
constexpr uint32_t kStatusOffline = 0;
constexpr uint32_t kStatusAway1201 = 0x1201;
constexpr uint32_t kStatusAway2201 = 0x2201;

// Folds A to Z only: 'Q' becomes 'q', while digits and the bytes of multi-byte UTF-8 characters
// pass unchanged and so must match exactly.
char foldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// An empty needle would be found at the start of a non-empty text, so isMatchedWithSearchText()
// turns empty search texts away first.
bool containsFolded(const std::string& haystack, const std::string& needle) {
    return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end(),
                       [](char a, char b) { return foldAscii(a) == foldAscii(b); }) != haystack.end();
}

}  // namespace

UserInfo::UserInfo(const ZefData::UserBasicInfo& basic)
    : uid(basic.uid()),
      name(basic.user_name()),
      profileText1(basic.profile_text1()),
      avatarName(basic.avatar()),
      basicVersion(basic.info_version()),
      complete(true) {}

// Leaves `complete` false: the Zef message brings a uid but no name, so the record still waits for
// a basic part.
UserInfo::UserInfo(const ZefData::UserZefInfo& zef)
    : uid(zef.uid()), signature(zef.signature()), zefVersion(zef.info_version()), hasZefInfo(true) {}

UserInfo::UserInfo(const ZefData::UserFullInfo& full) {
    // Must come first: the assignment replaces the whole record and would wipe Zef or full values
    // set before it.
    if (full.has_basic_info()) {
        *this = UserInfo(full.basic_info());
    } else if (full.has_zef_info()) {
        // Without a basic part the Zef part is the remaining source of the uid; with neither, the
        // uid stays 0.
        uid = full.zef_info().uid();
    }
    if (full.has_zef_info()) {
        const UserInfo zef(full.zef_info());
        signature = zef.signature;
        zefVersion = zef.zefVersion;
        hasZefInfo = true;
    }
    profileNumber = full.profile_number();
    profileText2 = full.profile_text2();
    profileText3 = full.profile_text3();
    hasFullInfo = true;
}

// The name stays empty and `complete` false until a basic part is merged in; until then the
// display name can come from the remark name alone.
UserInfo::UserInfo(const ZefData::BuddyInfo& buddyInfo)
    : uid(buddyInfo.uid()), buddy(true), remarkName(buddyInfo.field3()), buddyValue(buddyInfo.field2()) {}

namespace {

// The merges for a record kept (`From` a const reference: copied) and for one read only to be
// merged (`From` a plain UserInfo: its texts moved).
template <class From>
void mergeParts(UserInfo& to, From&& other, bool withBasic, bool withZef, bool withFull) {
    // A uid of 0 means none yet. A uid already set is kept even when the other record has a
    // different one, so callers must pair records of the same user.
    if (to.uid == 0) to.uid = other.uid;
    // A part needs both the caller's request and the other record's flag. Forwarding `other`
    // repeatedly works because each use moves out a single text and leaves the flags and numbers
    // readable.
    if (withBasic && other.complete) {
        to.name = std::forward<From>(other).name;
        to.profileText1 = std::forward<From>(other).profileText1;
        to.avatarName = std::forward<From>(other).avatarName;
        to.basicVersion = other.basicVersion;
        to.complete = true;
    }
    if (withZef && other.hasZefInfo) {
        to.signature = std::forward<From>(other).signature;
        to.zefVersion = other.zefVersion;
        to.hasZefInfo = true;
    }
    if (withFull && other.hasFullInfo) {
        to.profileNumber = other.profileNumber;
        to.profileText2 = std::forward<From>(other).profileText2;
        to.profileText3 = std::forward<From>(other).profileText3;
        to.hasFullInfo = true;
    }
}

template <class From>
void mergeBuddyPart(UserInfo& to, From&& other) {
    if (to.uid == 0) to.uid = other.uid;
    // The uid above is adopted even from a record that is no buddy; the buddy fields are not, so
    // an existing buddy part survives such a merge.
    if (!other.buddy) return;
    to.buddy = true;
    to.remarkName = std::forward<From>(other).remarkName;
    to.buddyValue = other.buddyValue;
}

}  // namespace

void UserInfo::mergeUserInfoOnly(const UserInfo& other, bool withBasic, bool withZef, bool withFull) {
    mergeParts(*this, other, withBasic, withZef, withFull);
}

void UserInfo::mergeUserInfoOnly(UserInfo&& other, bool withBasic, bool withZef, bool withFull) {
    // `other` is a named parameter and thus an lvalue here; without std::move its texts would be
    // copied.
    mergeParts(*this, std::move(other), withBasic, withZef, withFull);
}

void UserInfo::mergeBuddyInfoOnly(const UserInfo& other) { mergeBuddyPart(*this, other); }

void UserInfo::mergeBuddyInfoOnly(UserInfo&& other) { mergeBuddyPart(*this, std::move(other)); }

// Clearing the remark name also makes getDisplayName() fall back to the user's own name.
void UserInfo::removeAsBuddy() {
    buddy = false;
    remarkName.clear();
    buddyValue = 0;
}

// Any value outside the three listed counts as online, so a status 1 or one not known here does
// too.
bool UserInfo::isOnline() const {
    return status != kStatusOffline && status != kStatusAway1201 && status != kStatusAway2201;
}

bool UserInfo::isMatchedWithSearchText(const std::string& text) const {
    if (text.empty()) return false;
    // The uid is searched as decimal text, so "234" finds user 12345.
    return containsFolded(name, text) || containsFolded(remarkName, text) || containsFolded(std::to_string(uid), text);
}


// The uid travels with the basic part: a record carrying just a Zef, full or buddy part leaves
// this one's uid as it is.
void UserInfo::setInfo(const UserInfo& other, bool withStatus) {
    if (other.complete) {
        uid = other.uid;
        name = other.name;
        profileText1 = other.profileText1;
        avatarName = other.avatarName;
        basicVersion = other.basicVersion;
        complete = true;
    }
    if (other.hasZefInfo) {
        signature = other.signature;
        zefVersion = other.zefVersion;
        hasZefInfo = true;
        // Once set, the mark stays: merging a record read from the database must not undo a
        // refresh from the server.
        zefRefreshed = zefRefreshed || other.zefRefreshed;
    }
    if (other.hasFullInfo) {
        profileNumber = other.profileNumber;
        profileText2 = other.profileText2;
        profileText3 = other.profileText3;
        hasFullInfo = true;
    }
    // A record without the buddy part does not end the friendship here; removeAsBuddy() does that.
    if (other.buddy) {
        remarkName = other.remarkName;
        buddyValue = other.buddyValue;
        buddy = true;
    }
    // Status and both lists are taken as one set, even when empty, because no flag tells whether
    // the other record knows them.
    if (withStatus) {
        status = other.status;
        pcAppStatuses = other.pcAppStatuses;
        otherAppStatuses = other.otherAppStatuses;
    }
}

void UserInfo::setInfo(const ZefData::UserFullInfo& info) {
    if (info.has_basic_info()) {
        const ZefData::UserBasicInfo& basic = info.basic_info();
        uid = basic.uid();
        name = basic.user_name();
        profileText1 = basic.profile_text1();
        avatarName = basic.avatar();
        basicVersion = basic.info_version();
        complete = true;
    }
    if (info.has_zef_info()) {
        const ZefData::UserZefInfo& zef = info.zef_info();
        signature = zef.signature();
        zefVersion = zef.info_version();
        hasZefInfo = true;
        // This message comes from the server, so its Zef part counts as refreshed; the constructor
        // taking the same message leaves the mark unset.
        zefRefreshed = true;
    }
    // Set without a presence test, so a field the message lacks overwrites the old value with its
    // default, 0 or an empty text.
    profileNumber = info.profile_number();
    profileText2 = info.profile_text2();
    profileText3 = info.profile_text3();
    hasFullInfo = true;
}

void UserInfo::addUserPcAppStatus(const boost::shared_ptr<UserAppStatus>& status) {
    if (!status) return;
    for (auto& entry : pcAppStatuses) {
        if (entry && entry->appId == status->appId) {
            // The pointer is swapped rather than the object changed, since copies of this record
            // may share the old status.
            entry = status;
            return;
        }
    }
    // A new application goes to the end, which keeps the list oldest first.
    pcAppStatuses.push_back(status);
}

void UserInfo::removeUserPcAppStatus(uint32_t appId) {
    pcAppStatuses.erase(std::remove_if(pcAppStatuses.begin(), pcAppStatuses.end(),
                                       [appId](const boost::shared_ptr<UserAppStatus>& entry) {
                                           // Empty pointers are dropped in the same pass.
                                           return !entry || entry->appId == appId;
                                       }),
                        pcAppStatuses.end());
}

namespace {

constexpr uint32_t kPcAppClass = 1;

// `anyClass` is for the PC list, where the list itself stands for the class and an entry's own
// appClass may differ; the further list mixes classes, so there the class must match as well.
bool holdsApp(const std::vector<boost::shared_ptr<UserAppStatus>>& list, uint32_t appId, uint32_t appClass,
              bool anyClass) {
    for (const auto& entry : list)
        if (entry && entry->appId == appId && (anyClass || entry->appClass == appClass)) return true;
    return false;
}

}  // namespace

unsigned UserInfo::updateUserAppStatus(uint32_t appClass,
                                       const std::vector<boost::shared_ptr<UserAppStatus>>& statuses) {
    const bool pc = appClass == kPcAppClass;
    std::vector<boost::shared_ptr<UserAppStatus>>& list = pc ? pcAppStatuses : otherAppStatuses;
    // Counted before the list changes, as the old entries are the yardstick: with applications 5
    // and 7 held and 7 and 9 given, the answer is 1, for 9.
    unsigned started = 0;
    for (const auto& status : statuses)
        if (status && !holdsApp(list, status->appId, appClass, pc)) ++started;

    // The new entries are built apart first, so `statuses` may even be the very list being
    // replaced.
    std::vector<boost::shared_ptr<UserAppStatus>> fresh;
    fresh.reserve(statuses.size());
    for (const auto& status : statuses) {
        if (!status) continue;
        if (status->appClass == appClass) {
            fresh.push_back(status);
        } else {
            // Statuses are shared once made: a differing class gets a copy of its own.
            auto copy = boost::shared_ptr<UserAppStatus>(new UserAppStatus(*status));
            copy->appClass = appClass;
            fresh.push_back(copy);
        }
    }
    if (pc) {
        // The PC list holds a single class, so it is exchanged whole and needs no sorted
        // insertion.
        pcAppStatuses.swap(fresh);
        return started;
    }
    // Out with the class's old entries, in with the new ones in front of the first higher class.
    list.erase(std::remove_if(list.begin(), list.end(),
                              [appClass](const boost::shared_ptr<UserAppStatus>& entry) {
                                  // Dropping empty pointers here matters for the next search,
                                  // which reads appClass without a null test.
                                  return !entry || entry->appClass == appClass;
                              }),
               list.end());
    // Keeps the list in ascending class order: with classes 2, 2, 5 held, entries of class 3 go in
    // before the 5. When no class is higher they go to the end.
    const auto at = std::find_if(list.begin(), list.end(), [appClass](const boost::shared_ptr<UserAppStatus>& entry) {
        return entry->appClass > appClass;
    });
    list.insert(at, fresh.begin(), fresh.end());
    return started;
}

// An empty set clears both lists. The PC list is kept or cleared as a whole by class 1, whatever
// class its entries state.
void UserInfo::cleanUserAppStatusList(const std::set<uint32_t>& keptClasses) {
    if (!keptClasses.count(kPcAppClass)) pcAppStatuses.clear();
    otherAppStatuses.erase(std::remove_if(otherAppStatuses.begin(), otherAppStatuses.end(),
                                          [&keptClasses](const boost::shared_ptr<UserAppStatus>& entry) {
                                              return !entry || !keptClasses.count(entry->appClass);
                                          }),
                           otherAppStatuses.end());
}

}  // namespace Data
