/*
 * Checks that a user record is stored as separate parts (basic, Zef, full and buddy) that can be
 * saved, listed and removed on their own. basicPart() and allParts() build records from a uid and
 * a text, so the expected record can be built again after reopening instead of being kept. The
 * expect helpers each compare one part and its presence flag, and a test calls those for the parts
 * it expects. The Kez records of a user are kept beside these parts and have their own list.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "tests/host/database/DatabaseTestSupport.h"

namespace {

class DatabaseUserTest : public ZefTest::DatabaseFixture {};

// Fills the basic part and nothing else; the presence flags of the other parts keep their
// defaults. The prefixes keep the columns apart, so two swapped text columns would not compare
// equal.
Data::UserInfo basicPart(uint64_t uid, const std::string& text) {
    Data::UserInfo info;
    info.uid = uid;
    info.name = "name-" + text;
    info.profileText1 = "text1-" + text;
    info.avatarName = "avatar-" + text;
    info.basicVersion = 11;
    info.complete = true;
    return info;
}

// Adds the Zef, full and buddy parts to the basic one, with a different number in each numeric
// member.
Data::UserInfo allParts(uint64_t uid, const std::string& text) {
    Data::UserInfo info = basicPart(uid, text);
    info.signature = "sig-" + text;
    info.zefVersion = 22;
    info.hasZefInfo = true;
    info.profileNumber = 33;
    info.profileText2 = "text2-" + text;
    info.profileText3 = "text3-" + text;
    info.hasFullInfo = true;
    info.buddy = true;
    info.remarkName = "remark-" + text;
    info.buddyValue = 44;
    info.status = 0x2201;  // not stored
    info.zefRefreshed = true;  // not stored
    return info;
}

// Goes on after a match so that a uid listed twice fails the test. The pointer is into the list
// and must not outlive a change to it; null means the uid is not listed.
const Data::UserInfo* findUid(const std::vector<Data::UserInfo>& list, uint64_t uid) {
    const Data::UserInfo* found = nullptr;
    for (const auto& info : list) {
        if (info.uid != uid) continue;
        EXPECT_EQ(found, nullptr) << "uid listed twice: " << uid;
        found = &info;
    }
    return found;
}

// The flag is checked against true and not against want, so the part must really be marked as
// present.
void expectBasic(const Data::UserInfo& got, const Data::UserInfo& want) {
    EXPECT_TRUE(got.complete);
    EXPECT_TRUE(got.name == want.name);
    EXPECT_TRUE(got.profileText1 == want.profileText1);
    EXPECT_TRUE(got.avatarName == want.avatarName);
    EXPECT_EQ(got.basicVersion, want.basicVersion);
}
void expectZef(const Data::UserInfo& got, const Data::UserInfo& want) {
    EXPECT_TRUE(got.hasZefInfo);
    EXPECT_TRUE(got.signature == want.signature);
    EXPECT_EQ(got.zefVersion, want.zefVersion);
}
void expectFull(const Data::UserInfo& got, const Data::UserInfo& want) {
    EXPECT_TRUE(got.hasFullInfo);
    EXPECT_EQ(got.profileNumber, want.profileNumber);
    EXPECT_TRUE(got.profileText2 == want.profileText2);
    EXPECT_TRUE(got.profileText3 == want.profileText3);
}
void expectBuddy(const Data::UserInfo& got, const Data::UserInfo& want) {
    EXPECT_TRUE(got.isBuddy());
    EXPECT_TRUE(got.remarkName == want.remarkName);
    EXPECT_EQ(got.buddyValue, want.buddyValue);
}

TEST_F(DatabaseUserTest, MyRecordKeepsAllFourPartsAndHostileTextsByteExact) {
    const auto texts = ZefTest::hostileTexts();
    // Uids 1000 to 1007, one for each text. Because of the prefixes, the empty text is stored here
    // as "name-" and the like, not as an empty column.
    for (size_t i = 0; i < texts.size(); ++i) ASSERT_TRUE(db_->saveUserInfo(allParts(1000 + i, texts[i])));
    reopen();
    for (size_t i = 0; i < texts.size(); ++i) {
        SCOPED_TRACE(i);
        const Data::UserInfo want = allParts(1000 + i, texts[i]);
        Data::UserInfo got;
        ASSERT_TRUE(db_->getUserInfo(1000 + i, got));
        EXPECT_EQ(got.uid, 1000 + i);
        expectBasic(got, want);
        expectZef(got, want);
        expectFull(got, want);
        expectBuddy(got, want);
        // The saved record had 0x2201 and true here, so the defaults show that these two were not
        // written.
        EXPECT_EQ(got.status, 0u);
        EXPECT_FALSE(got.zefRefreshed);
    }
    Data::UserInfo untouched = basicPart(5, "caller");
    // An unknown uid fails and leaves the caller's record as it was.
    EXPECT_FALSE(db_->getUserInfo(4242, untouched));
    EXPECT_EQ(untouched.name, "name-caller");
}

TEST_F(DatabaseUserTest, EachPartIsReplacedAloneAndListedByItsList) {
    // Saved twice: the second stays.
    ASSERT_TRUE(db_->saveUserBasicInfo(basicPart(1, "first")));
    ASSERT_TRUE(db_->saveUserBasicInfo(basicPart(1, "second")));
    // The Zef part of a record that carries no basic part leaves the stored basic part.
    Data::UserInfo zefOnly;
    // The basic part stays unset, so a save that wrote the whole record would wipe the "second"
    // basic part stored above.
    zefOnly.uid = 1;
    zefOnly.signature = "it's \"mine\"";
    zefOnly.zefVersion = 7;
    zefOnly.hasZefInfo = true;
    ASSERT_TRUE(db_->saveUserZefInfo(zefOnly));
    // A save of the basic part writes only the parts the record carries; the Zef save ignores
    // the rest of a complete record.
    ASSERT_TRUE(db_->saveUserZefInfo(allParts(2, "two")));
    // This record also has Zef and buddy parts, but the checks below find just the basic and full
    // ones for uid 3.
    ASSERT_TRUE(db_->saveUserBasicInfo(allParts(3, "three")));
    ASSERT_TRUE(db_->saveBuddyInfo(allParts(4, "four")));
    Data::UserInfo renamed = allParts(4, "four");
    renamed.remarkName = "renamed";
    // The same uid again with another remark: it must replace the first, leaving one buddy in the
    // list.
    ASSERT_TRUE(db_->saveBuddyInfo(renamed));
    Data::UserKezInfo kez;
    kez.uid = 4;
    kez.value2 = 2;
    kez.value3 = 3;
    kez.value8 = 0xFFFFFFFFu;
    kez.valid = true;
    ASSERT_TRUE(db_->saveUserKezInfo(kez));
    // Saves the whole record again with one value changed; value2 and value8 must come back as
    // before.
    kez.value3 = 30;
    ASSERT_TRUE(db_->saveUserKezInfo(kez));
    // A list is saved in its order: the later record of a uid wins.
    Data::UserKezInfo listed;
    listed.uid = 6;
    listed.value2 = 60;
    listed.valid = true;
    Data::UserKezInfo again = listed;
    again.value2 = 61;
    ASSERT_TRUE(db_->saveUserKezInfoList({listed, again}));
    // An empty list is accepted as a success and leaves the stored records alone.
    ASSERT_TRUE(db_->saveUserKezInfoList({}));
    reopen();

    std::vector<Data::UserInfo> users(1);
    users[0].uid = 999;  // the caller's entries stay
    ASSERT_TRUE(db_->getUserInfoList(users));
    // The caller's 999 plus uids 1 and 3. Uid 2 has only a Zef part and uid 4 only a buddy part,
    // so neither is listed here.
    EXPECT_EQ(users.size(), 3u);
    ASSERT_TRUE(findUid(users, 999));
    ASSERT_TRUE(findUid(users, 1));
    expectBasic(*findUid(users, 1), basicPart(1, "second"));
    EXPECT_FALSE(findUid(users, 1)->hasFullInfo);
    ASSERT_TRUE(findUid(users, 3));
    expectBasic(*findUid(users, 3), allParts(3, "three"));
    expectFull(*findUid(users, 3), allParts(3, "three"));
    EXPECT_FALSE(findUid(users, 3)->hasZefInfo);
    EXPECT_FALSE(findUid(users, 3)->isBuddy());
    EXPECT_FALSE(findUid(users, 2));

    std::vector<Data::UserInfo> zef;
    ASSERT_TRUE(db_->getUserZefInfoList(zef));
    EXPECT_EQ(zef.size(), 2u);
    ASSERT_TRUE(findUid(zef, 1));
    expectZef(*findUid(zef, 1), zefOnly);
    // Uid 1 does have a stored basic part, but this list delivers the Zef part without it.
    EXPECT_FALSE(findUid(zef, 1)->complete);
    ASSERT_TRUE(findUid(zef, 2));
    expectZef(*findUid(zef, 2), allParts(2, "two"));

    std::vector<Data::UserInfo> buddies;
    ASSERT_TRUE(db_->getBuddyInfoList(buddies));
    ASSERT_EQ(buddies.size(), 1u);
    expectBuddy(buddies[0], renamed);
    // The remark is what a buddy is shown as, so the display name follows the second save.
    EXPECT_EQ(buddies[0].getDisplayName(), "renamed");

    std::vector<Data::UserKezInfo> kezList;
    ASSERT_TRUE(db_->getUserKezInfoList(kezList));
    ASSERT_EQ(kezList.size(), 2u);  // in uid order (the table's key)
    EXPECT_EQ(kezList[1].uid, 6u);
    EXPECT_EQ(kezList[1].value2, 61u);
    EXPECT_TRUE(kezList[1].valid);
    EXPECT_EQ(kezList[0].uid, 4u);
    EXPECT_EQ(kezList[0].value2, 2u);
    EXPECT_EQ(kezList[0].value3, 30u);
    // Not set before saving, so it comes back as zero.
    EXPECT_EQ(kezList[0].value4, 0u);
    EXPECT_EQ(kezList[0].value8, 0xFFFFFFFFu);
    EXPECT_TRUE(kezList[0].valid);

    // My record reads the parts the per-part saves wrote.
    Data::UserInfo mine;
    // A single lookup gathers the parts that separate calls saved for this uid.
    ASSERT_TRUE(db_->getUserInfo(1, mine));
    expectBasic(mine, basicPart(1, "second"));
    expectZef(mine, zefOnly);
    EXPECT_FALSE(mine.isBuddy());
}

TEST_F(DatabaseUserTest, RemovedBuddyStaysStoredAsAPlainUser) {
    // Two users with the same parts; 6 stays untouched as the control for what is removed from 5.
    for (uint64_t uid : {5, 6}) {
        ASSERT_TRUE(db_->saveUserInfo(allParts(uid, std::to_string(uid))));
        Data::UserKezInfo kez;
        kez.uid = uid;
        kez.valid = true;
        ASSERT_TRUE(db_->saveUserKezInfo(kez));
    }
    // Removal takes two calls: this one ends the buddy relation, and the next drops the Kez
    // record, which is why just uid 6 is left in that list.
    ASSERT_TRUE(db_->deleteBuddy(5));
    ASSERT_TRUE(db_->deleteBuddyExtra(5));
    reopen();

    std::set<uint64_t> uids{77};
    ASSERT_TRUE(db_->getBuddyUidList(uids));
    // The caller's 77 stays in the set, and 5 is no longer added to it.
    EXPECT_EQ(uids, (std::set<uint64_t>{6, 77}));
    std::vector<Data::UserInfo> buddies;
    ASSERT_TRUE(db_->getBuddyInfoList(buddies));
    EXPECT_FALSE(findUid(buddies, 5));
    EXPECT_TRUE(findUid(buddies, 6));
    std::vector<Data::UserKezInfo> kez;
    ASSERT_TRUE(db_->getUserKezInfoList(kez));
    ASSERT_EQ(kez.size(), 1u);
    EXPECT_EQ(kez[0].uid, 6u);
    std::vector<Data::UserInfo> users;
    ASSERT_TRUE(db_->getUserInfoList(users));
    ASSERT_TRUE(findUid(users, 5));
    // The basic part outlives the buddy relation, and so does the Zef part checked next.
    expectBasic(*findUid(users, 5), allParts(5, "5"));
    std::vector<Data::UserInfo> zef;
    ASSERT_TRUE(db_->getUserZefInfoList(zef));
    EXPECT_TRUE(findUid(zef, 5));
    Data::UserInfo got;
    ASSERT_TRUE(db_->getUserInfo(5, got));
    EXPECT_FALSE(got.isBuddy());
    // Without the buddy part the name falls back from "remark-5" to the user's own.
    EXPECT_EQ(got.getDisplayName(), "name-5");
}

}  // namespace
