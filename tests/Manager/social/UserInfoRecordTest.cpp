// The user record's message constructors, merges and queries.
#include <gtest/gtest.h>

#include "host/datamodel/UserInfo.h"
#include "host/datamodel/UserKezInfo.h"
#include "schema/ZefData.pb.h"

namespace {

// The default version 3 differs from the 7 used by zef(), so a constructor that mixes up the two
// version fields is noticed.
ZefData::UserBasicInfo basic(uint64_t uid, const std::string& name, uint32_t version = 3) {
    ZefData::UserBasicInfo b;
    b.set_info_version(version);
    b.set_uid(uid);
    b.set_user_name(name);
    b.set_profile_text1("p1");
    // The explicit length keeps the zero byte in the middle. Code that treated the value as a C
    // string would cut it to one byte.
    b.set_avatar(std::string("\x01\x00\x02", 3));
    return b;
}

ZefData::UserZefInfo zef(uint64_t uid, const std::string& signature) {
    ZefData::UserZefInfo z;
    z.set_info_version(7);
    z.set_uid(uid);
    z.set_signature(signature);
    return z;
}

TEST(UserInfoRecord, MessageConstructorsFillTheirPartsAndFlags) {
    // One message fills one part. The flags of the other parts must stay false, since merging
    // relies on them to know what a record carries.
    const Data::UserInfo b(basic(5, "alice"));
    EXPECT_EQ(b.uid, 5u);
    EXPECT_EQ(b.name, "alice");
    EXPECT_EQ(b.avatarName, std::string("\x01\x00\x02", 3));
    EXPECT_EQ(b.basicVersion, 3u);
    EXPECT_TRUE(b.complete);
    EXPECT_FALSE(b.hasZefInfo || b.hasFullInfo || b.buddy);

    const Data::UserInfo z(zef(6, "sig"));
    EXPECT_EQ(z.uid, 6u);
    EXPECT_EQ(z.signature, "sig");
    EXPECT_EQ(z.zefVersion, 7u);
    EXPECT_TRUE(z.hasZefInfo);
    EXPECT_FALSE(z.complete || z.hasFullInfo || z.buddy);

    // Both nested parts carry uid 8 and fill the same fields as the single messages do, so the
    // record ends up with the three part flags set and only the buddy flag clear.
    ZefData::UserFullInfo fullMessage;
    *fullMessage.mutable_basic_info() = basic(8, "carol");
    *fullMessage.mutable_zef_info() = zef(8, "hi");
    fullMessage.set_profile_number(42);
    fullMessage.set_profile_text2("t2");
    fullMessage.set_profile_text3("t3");
    const Data::UserInfo f(fullMessage);
    EXPECT_EQ(f.uid, 8u);
    EXPECT_EQ(f.name, "carol");
    EXPECT_EQ(f.signature, "hi");
    EXPECT_EQ(f.profileNumber, 42u);
    EXPECT_EQ(f.profileText3, "t3");
    EXPECT_TRUE(f.complete && f.hasZefInfo && f.hasFullInfo);
    EXPECT_FALSE(f.buddy);

    // A full record without its basic part is not complete.
    ZefData::UserFullInfo zefOnly;
    *zefOnly.mutable_zef_info() = zef(9, "x");
    // With no basic part present the uid has to come from the Zef part. hasFullInfo is still set,
    // so it does not imply that the name is known.
    const Data::UserInfo partial(zefOnly);
    EXPECT_EQ(partial.uid, 9u);
    EXPECT_FALSE(partial.complete);
    EXPECT_TRUE(partial.hasZefInfo && partial.hasFullInfo);

    ZefData::BuddyInfo buddyMessage;
    buddyMessage.set_uid(10);
    buddyMessage.set_field2(4);
    buddyMessage.set_field3("Ally");
    // field2 becomes buddyValue and field3 becomes remarkName. The message has no basic part, so
    // the record is a buddy without being complete.
    const Data::UserInfo buddy(buddyMessage);
    EXPECT_EQ(buddy.uid, 10u);
    EXPECT_TRUE(buddy.buddy);
    EXPECT_EQ(buddy.remarkName, "Ally");
    EXPECT_EQ(buddy.buddyValue, 4u);
    EXPECT_FALSE(buddy.complete);

    ZefData::UserKezInfo kezMessage;
    kezMessage.set_uid(11);
    kezMessage.set_points(2);
    kezMessage.set_level(3);
    kezMessage.set_field4(4);
    kezMessage.set_field8(8);
    // points and level land in value2 and value3. Four different numbers make a swap between the
    // value fields visible.
    const Data::UserKezInfo kez(kezMessage);
    EXPECT_EQ(kez.uid, 11u);
    EXPECT_EQ(kez.value2, 2u);
    EXPECT_EQ(kez.value3, 3u);
    EXPECT_EQ(kez.value4, 4u);
    EXPECT_EQ(kez.value8, 8u);
    EXPECT_TRUE(kez.valid);
}

TEST(UserInfoRecord, MergeTakesOnlyTheAskedPartsTheOtherCarries) {
    Data::UserInfo target(basic(5, "alice"));
    // Gives the target a Zef part by hand, so the merge below has to replace an existing
    // signature, not merely fill an empty one.
    target.signature = "old";
    target.hasZefInfo = true;

    // Asked for basic and Zef, but the other record carries only a Zef part: the name stays.
    Data::UserInfo zefOnly(zef(5, "new"));
    // A part is copied only when it is both asked for and flagged in the other record. Without the
    // second condition the empty name of zefOnly would overwrite "alice".
    target.mergeUserInfoOnly(zefOnly, true, true, true);
    EXPECT_EQ(target.name, "alice");
    EXPECT_EQ(target.signature, "new");
    EXPECT_FALSE(target.hasFullInfo);

    // A basic part not asked for is left out.
    Data::UserInfo renamed(basic(5, "alicia", 4));
    // renamed carries nothing but a basic part, and the first flag is the one that asks for it, so
    // this call changes no name.
    target.mergeUserInfoOnly(renamed, false, true, true);
    EXPECT_EQ(target.name, "alice");
    target.mergeUserInfoOnly(renamed, true, false, false);
    EXPECT_EQ(target.name, "alicia");
    // The version moves along with the name it belongs to, from 3 to 4.
    EXPECT_EQ(target.basicVersion, 4u);

    // A fresh record takes the uid; completeness follows the basic part.
    Data::UserInfo fresh;
    fresh.mergeUserInfoOnly(zefOnly, true, true, true);
    EXPECT_EQ(fresh.uid, 5u);
    EXPECT_FALSE(fresh.complete);
    // The Zef part merged before stays, and the basic part now added is what turns complete on.
    fresh.mergeUserInfoOnly(renamed, true, true, true);
    EXPECT_TRUE(fresh.complete);

    // The buddy part: taken only from a buddy record; removed whole.
    Data::UserInfo notBuddy(basic(5, "zed"));
    // The name "zed" must not leak in either: this merge deals with the buddy part alone and does
    // nothing when the other record is no buddy.
    fresh.mergeBuddyInfoOnly(notBuddy);
    EXPECT_FALSE(fresh.isBuddy());
    EXPECT_EQ(fresh.name, "alicia");
    ZefData::BuddyInfo buddyMessage;
    buddyMessage.set_uid(5);
    buddyMessage.set_field2(1);
    buddyMessage.set_field3("Ali");
    fresh.mergeBuddyInfoOnly(Data::UserInfo(buddyMessage));
    EXPECT_TRUE(fresh.isBuddy());
    // The remark name goes before the user's own name while there is one. After removeAsBuddy has
    // cleared it, the display falls back to "alicia".
    EXPECT_EQ(fresh.getDisplayName(), "Ali");
    fresh.removeAsBuddy();
    EXPECT_FALSE(fresh.isBuddy());
    EXPECT_EQ(fresh.remarkName, "");
    EXPECT_EQ(fresh.buddyValue, 0u);
    EXPECT_EQ(fresh.getDisplayName(), "alicia");
}

// The pairs show that the whole value decides: 0x1201 is offline but 0x1200 is online, and 1 is
// online although 0x1201 and 0x2201 also end in 01.
TEST(UserInfoRecord, OnlineStatuses) {
    const struct {
        uint32_t status;
        bool online;
    } cases[] = {{0, false}, {0x1201, false}, {0x2201, false}, {1, true}, {0x2100, true}, {0x1200, true}};
    for (const auto& c : cases) {
        Data::UserInfo user;
        user.status = c.status;
        EXPECT_EQ(user.isOnline(), c.online) << std::hex << c.status;
    }
}

// A match is a contiguous substring of the name, the remark name or the uid in decimal: "345" is
// found in 123456, while "gm" skips letters and "master " has a space that is not trimmed. Empty
// text matches nothing.
TEST(UserInfoRecord, SearchMatchesNameRemarkOrUidFoldingAsciiCase) {
    Data::UserInfo user(basic(123456, "GameMaster"));
    user.remarkName = "Old Friend";
    const struct {
        const char* text;
        bool match;
    } cases[] = {{"gamem", true},  {"MASTER", true}, {"friend", true}, {"345", true},
                 {"", false},      {"gm", false},    {"1234567", false}, {"master ", false}};
    for (const auto& c : cases) EXPECT_EQ(user.isMatchedWithSearchText(c.text), c.match) << c.text;

    // Only ASCII letters are folded; other bytes must match exactly.
    Data::UserInfo accented;
    // The hex escape ends at the m because m is no hex digit; a letter from a to f there would be
    // read as part of the escape.
    accented.name = "\xC3\x89milie";  // "Émilie"
    EXPECT_TRUE(accented.isMatchedWithSearchText("\xC3\x89MILIE"));
    // 0x89 and 0xA9 are the second bytes of the capital and the small letter in UTF-8. They are
    // compared as plain bytes and so differ.
    EXPECT_FALSE(accented.isMatchedWithSearchText("\xC3\xA9milie"));
}

}  // namespace
