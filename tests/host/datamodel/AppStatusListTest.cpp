// A user's application-status lists (one per class) and the system messages of pop-ups.
#include <gtest/gtest.h>

#include <boost/weak_ptr.hpp>
#include <set>
#include <string>
#include <vector>

#include "host/datamodel/MessageInfo.h"
#include "host/datamodel/TrayNotificationInfo.h"
#include "host/datamodel/UserAppStatus.h"
#include "host/datamodel/UserInfo.h"

namespace {

using StatusList = std::vector<boost::shared_ptr<Data::UserAppStatus>>;

StatusList make(uint32_t appClass, const std::vector<uint32_t>& appIds) {
    StatusList list;
    for (uint32_t id : appIds) list.push_back(Data::UserAppStatus::create(id, appClass));
    return list;
}

// "class:app app ..." per entry group, in list order.
std::string describe(const StatusList& list) {
    std::string text;
    for (const auto& s : list) text += (text.empty() ? "" : " ") + std::to_string(s->appClass) + ":" + std::to_string(s->appId);
    return text;
}

TEST(AppStatusListTest, UpdateAnswersWhetherTheClassGainedAnApplication) {
    const struct {
        const char* name;
        std::vector<uint32_t> before;
        std::vector<uint32_t> after;
        unsigned started;
    } cases[] = {
        {"first application", {}, {7}, 1},
        {"one more", {7}, {7, 8}, 1},
        {"one swapped for another", {7, 8}, {8, 9}, 1},
        {"same ones reordered", {7, 8}, {8, 7}, 0},
        {"one quit", {7, 8}, {8}, 0},
        {"all quit", {7}, {}, 0},
        {"two new", {}, {7, 8}, 2},
    };
    for (uint32_t appClass : {1u, 4u}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", class " + std::to_string(appClass));
            Data::UserInfo user;
            user.updateUserAppStatus(appClass, make(appClass, c.before));
            EXPECT_EQ(user.updateUserAppStatus(appClass, make(appClass, c.after)), c.started);
            const StatusList& list = appClass == 1 ? user.pcAppStatuses : user.otherAppStatuses;
            const StatusList& untouched = appClass == 1 ? user.otherAppStatuses : user.pcAppStatuses;
            EXPECT_EQ(describe(list), describe(make(appClass, c.after)));
            EXPECT_TRUE(untouched.empty());
        }
    }
}

TEST(AppStatusListTest, FurtherClassesShareOneListInAscendingClassOrder) {
    Data::UserInfo user;
    EXPECT_EQ(user.updateUserAppStatus(5, make(5, {50, 51})), 2u);
    EXPECT_EQ(user.updateUserAppStatus(2, make(2, {20})), 1u);
    EXPECT_EQ(user.updateUserAppStatus(3, make(3, {30})), 1u);
    EXPECT_EQ(describe(user.otherAppStatuses), "2:20 3:30 5:50 5:51");

    // A class is replaced in its place; an application another class already has is still new
    // to this class.
    EXPECT_EQ(user.updateUserAppStatus(3, make(3, {20, 31})), 2u);
    EXPECT_EQ(describe(user.otherAppStatuses), "2:20 3:20 3:31 5:50 5:51");
    // A status made for another class is filed under the class it is given with, as a copy.
    const StatusList foreign = make(9, {60});
    EXPECT_EQ(user.updateUserAppStatus(4, foreign), 1u);
    EXPECT_EQ(describe(user.otherAppStatuses), "2:20 3:20 3:31 4:60 5:50 5:51");
    EXPECT_EQ(foreign[0]->appClass, 9u);
    EXPECT_EQ(user.updateUserAppStatus(1, make(1, {1})), 1u);

    user.cleanUserAppStatusList({3, 5});
    EXPECT_EQ(describe(user.otherAppStatuses), "3:20 3:31 5:50 5:51");
    EXPECT_TRUE(user.pcAppStatuses.empty());
    user.updateUserAppStatus(1, make(1, {1}));
    user.cleanUserAppStatusList({1});
    EXPECT_EQ(describe(user.pcAppStatuses), "1:1");
    EXPECT_TRUE(user.otherAppStatuses.empty());
    user.cleanUserAppStatusList({});
    EXPECT_TRUE(user.pcAppStatuses.empty());
}

TEST(AppStatusListTest, SystemMessagesCarryUidTimeAndBytesForPopUpTypesOnly) {
    using Data::MessageInfo::SysMessageInfo;
    using Data::MessageInfo::ZefMessageInfo;
    const std::string bytes("\x08\x01\x00\x18\x05", 5);
    for (unsigned type : {10u, 12u}) {
        SCOPED_TRACE(type);
        auto made = ZefMessageInfo::createFromDatabase(0, 77, type, 0, 0, 0, 1234, "", 0, bytes,
                                                       static_cast<unsigned>(bytes.size()), "", 0);
        auto message = boost::dynamic_pointer_cast<SysMessageInfo>(made);
        ASSERT_TRUE(message);
        EXPECT_EQ(message->uid, 77u);
        EXPECT_EQ(message->type, type);
        EXPECT_EQ(message->time, 1234u);
        EXPECT_EQ(message->data, bytes);  // embedded zero kept
        EXPECT_TRUE(message->text.empty());
        EXPECT_TRUE(message->extra.empty());
    }
    // Another type is a plain record: the cast a pop-up makes finds nothing.
    auto chat = ZefMessageInfo::createFromDatabase(0, 77, 1, 0, 0, 0, 1, "hi", 2, bytes, 2, "", 0);
    ASSERT_TRUE(chat);
    EXPECT_FALSE(boost::dynamic_pointer_cast<SysMessageInfo>(chat));
    // Lengths longer than their texts are cut to the texts; shorter ones cut the texts.
    EXPECT_EQ(chat->text, "hi");
    EXPECT_EQ(chat->data, bytes.substr(0, 2));
    auto cut = ZefMessageInfo::createFromDatabase(0, 1, 10, 0, 0, 0, 1, "hello", 99, "", 5, "x", 0);
    EXPECT_EQ(cut->text, "hello");
    EXPECT_TRUE(cut->data.empty());
    EXPECT_TRUE(cut->extra.empty());

    // The tray record keeps its share of the message and zero reserved fields.
    boost::weak_ptr<SysMessageInfo> watch;
    {
        auto message = boost::dynamic_pointer_cast<SysMessageInfo>(
            ZefMessageInfo::createFromDatabase(0, 5, 12, 0, 0, 0, 1, "", 0, "", 0, "", 0));
        watch = message;
        Data::TrayNotificationInfo record(0, Data::TrayNotificationInfo::kTypeUpdateReady, message);
        message.reset();
        EXPECT_FALSE(watch.expired());
        EXPECT_EQ(record.type, 20);
        EXPECT_EQ(record.flag, 0);
        EXPECT_EQ(record.reserved1 | record.reserved2 | record.reserved3, 0);
    }
    EXPECT_TRUE(watch.expired());
}

}  // namespace
