// The command index: numbers, bodies and the synced set, and that the typed bodies agree with the
// table rows.
#include <cstdint>
#include <set>
#include <string>
#include <type_traits>

#include <gtest/gtest.h>

#include "schema/CommandBodies.h"
#include "schema/Commands.h"
#include "schema/MessageFactory.h"

namespace {

using ZefData::CommandKind;
using ZefData::kCommandIndex;

TEST(CommandIndex, HoldsFortySixRequestsAndTenPushesWithDistinctNumbers) {
    std::set<std::uint32_t> numbers;
    std::set<std::string> names;
    int requests = 0;
    int pushes = 0;
    for (const auto& row : kCommandIndex) {
        // insert reports false for a value already in the set, so a repeated number or name fails
        // at its own row.
        EXPECT_TRUE(numbers.insert(row.cmd).second) << row.cmd;
        EXPECT_TRUE(names.insert(row.name).second) << row.name;
        (row.kind == CommandKind::Request ? requests : pushes) += 1;
    }
    EXPECT_EQ(requests, 46);
    EXPECT_EQ(pushes, 10);
    const std::set<std::uint32_t> expectedPushes = {274, 294, 296, 311, 326, 338, 340, 375, 496, 498};
    for (const auto& row : kCommandIndex) {
        // Checks both directions: a push missing from the list fails, and so does a request whose
        // number is in it.
        EXPECT_EQ(row.kind == CommandKind::Push, expectedPushes.count(row.cmd) == 1) << row.cmd;
    }
}

TEST(CommandIndex, EveryBodyIsASchemaMessageAndTheyAreSeventyNine) {
    std::set<std::string> bodies;
    for (const auto& row : kCommandIndex) {
        SCOPED_TRACE(row.name);
        // A row's kind decides which bodies it may have. Requests need a request body and no push
        // body; pushes have a push body alone and can be neither synced nor sent without a body.
        if (row.kind == CommandKind::Request) {
            ASSERT_NE(row.requestBody, nullptr);
            EXPECT_EQ(row.pushBody, nullptr);
            if (row.requestWithoutBody) {
                EXPECT_STREQ(row.requestBody, "EmptyPacket");
            }
        } else {
            EXPECT_EQ(row.requestBody, nullptr);
            EXPECT_EQ(row.replyBody, nullptr);
            ASSERT_NE(row.pushBody, nullptr);
            EXPECT_FALSE(row.synced);
            EXPECT_FALSE(row.requestWithoutBody);
        }
        // Commands may share a body, such as EmptyPacket, so names are gathered in a set and the
        // total counts distinct messages, not uses.
        for (const char* body : {row.requestBody, row.replyBody, row.pushBody}) {
            if (body == nullptr) continue;
            EXPECT_NE(ZefData::newMessage(body), nullptr) << body;
            bodies.insert(body);
        }
    }
    EXPECT_EQ(bodies.size(), 79u);
    // Only the statistics report has no reply that anyone handles.
    for (const auto& row : kCommandIndex) {
        if (row.kind == CommandKind::Request) {
            EXPECT_EQ(row.replyBody == nullptr, row.cmd == 501) << row.cmd;
        }
    }
    // The relay push carries the relay request, not C2cRelayNotifyRequest.
    EXPECT_STREQ(ZefData::findCommand(ZefData::Cmd::kC2cRelayNotify)->pushBody, "C2cRelaySendRequest");
}

TEST(CommandIndex, SyncedCommandsAreTheSixteenOfTheSyncNodes) {
    const std::set<std::uint32_t> expected = {293, 295, 299, 301, 306, 307, 308, 310,
                                              312, 323, 324, 368, 370, 372, 373, 374};
    const auto& synced = ZefData::kSyncedCommands;
    // Compared as sets, so the order of the synced list does not matter.
    EXPECT_EQ(std::set<std::uint32_t>(synced.begin(), synced.end()), expected);
    for (const auto& row : kCommandIndex) {
        EXPECT_EQ(row.synced, expected.count(row.cmd) == 1) << row.cmd;
        // The flag in the row, the list and the lookup function must all give the same answer for
        // each command.
        EXPECT_EQ(ZefData::isSyncedCommand(row.cmd), row.synced) << row.cmd;
    }
    // Numbers outside the synced set must give false, including 0, for which no command exists.
    EXPECT_FALSE(ZefData::isSyncedCommand(305));
    EXPECT_FALSE(ZefData::isSyncedCommand(0));
    static_assert(ZefData::isSyncedCommand(ZefData::Cmd::kTagAdd), "tag add is synced");
}

TEST(CommandIndex, FindCommandAndNamedNumbers) {
    static_assert(ZefData::Cmd::kTagAdd == 306, "tag add");
    static_assert(ZefData::findCommand(ZefData::Cmd::kInitInfoGet)->cmd == 513, "lookup is constexpr");
    EXPECT_EQ(ZefData::findCommand(0), nullptr);
    // 497 + 1 is 498, one of the push numbers, found here through its named constant.
    EXPECT_EQ(ZefData::findCommand(497 + 1)->cmd, ZefData::Cmd::kC2cRelayNotify);
    EXPECT_EQ(ZefData::findCommand(9999), nullptr);
    const auto* heartbeat = ZefData::findCommand(ZefData::Cmd::kHeartbeat);
    ASSERT_NE(heartbeat, nullptr);
    EXPECT_TRUE(heartbeat->requestWithoutBody);
    EXPECT_STREQ(heartbeat->replyBody, "HeartbeatReply");
    // 342 sends a real (empty) message, unlike the commands sent without a body.
    EXPECT_FALSE(ZefData::findCommand(ZefData::Cmd::kUserAccountInfoGet)->requestWithoutBody);
}

template <typename T>
std::string typeNameOf() {
    // if constexpr drops the other branch for void, where T() would have no GetTypeName to call.
    // The empty string is also what tableName gives for a null body, so an absent body matches on
    // both sides.
    if constexpr (std::is_void_v<T>) {
        return "";
    } else {
        return T().GetTypeName();
    }
}

// Table rows hold bare message names, while GetTypeName includes the package, so the prefix is
// added before comparing.
std::string tableName(const char* body) { return body ? std::string("ZefData.") + body : ""; }

TEST(CommandIndex, TypedBodiesMatchTheTable) {
    int visited = 0;
    ZefData::forEachCommand([&](auto command) {
        // The number is taken from the argument's type, which keeps it a compile-time constant
        // that can select the CommandBody.
        constexpr std::uint32_t cmd = decltype(command)::value;
        using Body = ZefData::CommandBody<cmd>;
        const auto* row = ZefData::findCommand(cmd);
        ASSERT_NE(row, nullptr);
        // The visit must follow the order of the table, since the running count serves as the row
        // index.
        EXPECT_EQ(row->cmd, kCommandIndex[visited].cmd);
        EXPECT_EQ(typeNameOf<typename Body::Request>(), tableName(row->requestBody)) << cmd;
        EXPECT_EQ(typeNameOf<typename Body::Reply>(), tableName(row->replyBody)) << cmd;
        EXPECT_EQ(typeNameOf<typename Body::Push>(), tableName(row->pushBody)) << cmd;
        ++visited;
    });
    // Guards against a visit that skips rows: 46 requests and 10 pushes make 56.
    EXPECT_EQ(visited, 56);
}

}  // namespace
