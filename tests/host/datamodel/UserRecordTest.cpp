/*
 * Checks records kept about a user: the properties of an application status, the display name, and
 * the two flags a game record derives from its flag word. The status tests work through the
 * property bytes that one status writes and another reads, comparing both the values found by key
 * and the bytes written again. Bytes that cannot be read must leave no properties at all, not the
 * part read so far.
 */
#include <gtest/gtest.h>

#include <string>

#include "host/datamodel/GameDataInfo.h"
#include "host/datamodel/UserAppStatus.h"
#include "host/datamodel/UserInfo.h"
#include "schema/ZefData.pb.h"
#include "tests/support/LogCapture.h"

namespace {

TEST(UserAppStatusTest, PropertiesTravelThroughTheirDataToAnotherClient) {
    // The keys are set in descending order, so a lookup that needs sorted keys works only if the
    // status sorts them itself.
    auto sent = Data::UserAppStatus::create(10004, 1);
    sent->setProperty64(10003, 7);
    sent->setProperty64(10002, 0x0123456789ABCDEFULL);
    sent->setProperty(10001, 0xDEADBEEFu);
    sent->setProperty64(10003, 5);  // set again: the later value

    ZefData::UserAppStatus entry;
    entry.set_app_id(sent->appId);
    entry.set_app_data(sent->getPropertyData());
    auto received = Data::UserAppStatus::create(entry.app_id(), 1);
    ASSERT_TRUE(received->setInfo(entry));
    EXPECT_EQ(received->appId, 10004u);
    EXPECT_EQ(received->appClass, 1u);

    uint32_t small = 0;
    uint64_t large = 0;
    EXPECT_TRUE(received->getProperty(10001, &small));
    EXPECT_EQ(small, 0xDEADBEEFu);
    EXPECT_TRUE(received->getProperty(10002, &large));
    EXPECT_EQ(large, 0x0123456789ABCDEFULL);
    // A 64-bit value reaches a 32-bit out only when it fits.
    small = 7;
    // The value under 10002 needs more than 32 bits, so the read fails and the 7 stays. The 5
    // under 10003 was also set as 64 bits but fits, so it is delivered.
    EXPECT_FALSE(received->getProperty(10002, &small));
    EXPECT_EQ(small, 7u);
    EXPECT_TRUE(received->getProperty(10003, &small));
    EXPECT_EQ(small, 5u);
    EXPECT_TRUE(received->getProperty(10001, &large));
    EXPECT_EQ(large, 0xDEADBEEFu);
    EXPECT_FALSE(received->getProperty(99, &large));
    EXPECT_EQ(received->getPropertyData(), sent->getPropertyData());
}

// Another client may send its properties in any order, a key even twice: they are read as if
// set one after the other, and sent on in ascending key order.
TEST(UserAppStatusTest, DataOutOfOrderIsReadAsSetInThatOrder) {
    // Gives the bytes of a single property. Pieces can be joined freely because the data is one
    // property after another, with no count or header in front.
    auto property = [](uint32_t key, uint32_t value) {
        Data::UserAppStatus one(1, 1);
        one.setProperty(key, value);
        return one.getPropertyData();
    };
    Data::UserAppStatus status(1, 1);
    ASSERT_TRUE(status.setPropertyData(property(30, 1) + property(10, 2) + property(30, 3) + property(20, 4)));
    EXPECT_EQ(status.getPropertyData(), property(10, 2) + property(20, 4) + property(30, 3));
    uint32_t value = 0;
    EXPECT_TRUE(status.getProperty(30, &value));
    EXPECT_EQ(value, 3u);
    // 25 lies between the stored keys 20 and 30; a search that stops at the nearest key must not
    // return its value.
    EXPECT_FALSE(status.getProperty(25, &value));
}

TEST(UserAppStatusTest, MalformedDataLeavesNoProperties) {
    const std::string good = [] {
        Data::UserAppStatus status(1, 1);
        status.setProperty(1, 2);
        return status.getPropertyData();
    }();
    const std::string cases[] = {
        good.substr(0, good.size() - 1),           // cut short
        good + std::string("\x01\x00\x00\x00\x05", 5),  // a width of 5
        std::string("\x01\x00", 2),                // no width
    };
    for (const std::string& data : cases) {
        Data::UserAppStatus status(1, 1);
        // A property set beforehand shows that failed data clears the old ones as well. In the
        // second case a good property comes before the bad one, and it must not survive either.
        status.setProperty(1, 9);
        ZefData::UserAppStatus entry;
        entry.set_app_id(3);
        entry.set_app_data(data);
        ZefTest::LogCapture log;
        EXPECT_FALSE(status.setInfo(entry));
        EXPECT_TRUE(log.contains("app_status_bad_data|app=3"));
        uint32_t value = 0;
        EXPECT_FALSE(status.getProperty(1, &value));
        EXPECT_TRUE(status.getPropertyData().empty());
    }
    Data::UserAppStatus empty(1, 1);
    EXPECT_TRUE(empty.setPropertyData(""));
}

TEST(UserInfoTest, DisplayNameIsTheRemarkNameElseTheName) {
    Data::UserInfo info;
    info.name = "alice";
    EXPECT_EQ(info.getDisplayName(), "alice");
    info.remarkName = "best friend";
    EXPECT_EQ(info.getDisplayName(), "best friend");
    EXPECT_FALSE(info.isBuddy());
    EXPECT_FALSE(info.complete);

    Data::UserInfo copy = info;
    copy.remarkName.clear();
    copy.pcAppStatuses.push_back(Data::UserAppStatus::create(1, 1));
    EXPECT_EQ(info.getDisplayName(), "best friend");
    EXPECT_TRUE(info.pcAppStatuses.empty());
}

TEST(GameDataInfoTest, FlagsFollowTheFlagWord) {
    struct Case {
        uint32_t flag;
        bool valid;
        bool displayable;
    } cases[] = {{0, true, false}, {1, true, true}, {2, false, false}, {3, false, true}, {0xFFFFFFFCu, true, false}};
    // Bit 0 makes a game displayable and bit 1 makes it invalid, independently: 3 is displayable
    // yet not valid. The higher bits do not count, so 0xFFFFFFFC gives the same flags as 0.
    for (const Case& c : cases) {
        const Data::GameDataInfo game(1, "g", L"", c.flag, 0);
        EXPECT_EQ(game.valid, c.valid) << c.flag;
        EXPECT_EQ(game.displayable, c.displayable) << c.flag;
    }
}

}  // namespace
