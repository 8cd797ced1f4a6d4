#include "Manager/social/DiscussionAvatarManager.h"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "host/database/DatabaseManager.h"
#include "runtime/signal/NamedSignals.h"
#include "tests/Manager/social/DiscussionTestSupport.h"
#include "tests/support/TaskSync.h"
#include "tests/support/TestHost.h"

namespace {

using Uids = std::set<uint64_t>;
using ZefCore::DiscussionAvatarManager;

class DiscussionAvatarManagerTest : public ::testing::Test {
protected:
    std::shared_ptr<Database::DatabaseManager> db() { return host_.host().databaseManager(); }
    // Members in the order they join; the database gives the first four as avatar members.
    void addMembers(uint64_t id, const std::vector<uint64_t>& uids) {
        Data::DiscussionInfo info = ZefTest::discussion(id, 1, "room", 50, 1, {});
        ASSERT_TRUE(db()->saveDiscussionInfo(info));
        for (uint64_t uid : uids) ASSERT_TRUE(db()->addDiscussionMember(uid, id));
    }
    void removeMember(uint64_t id, uint64_t uid) { ASSERT_TRUE(db()->deleteDiscussionMember(uid, id)); }
    static void emitAdded(uint64_t id) {
        emitNamedSignal<NamedSignals::MembersAddedToDiscussion>(id, std::vector<uint64_t>{});
    }

    NamedSignalHolder signals_ = createNamedSignals();
    ZefTest::TestHost host_;
};

TEST_F(DiscussionAvatarManagerTest, ReadyFlagDecidesWhatTheCallerGets) {
    addMembers(1, {10, 11, 12, 13, 14, 15});
    addMembers(2, {20, 21});
    DiscussionAvatarManager manager;

    // Uncached: loaded, cached ready; the caller's stale uids stay out of both the answer and the cache.
    Uids avatar{99}, other{98};
    EXPECT_TRUE(manager.getAvatarMemberSet(1, avatar, other));
    EXPECT_EQ(avatar, (Uids{10, 11, 12, 13}));
    EXPECT_EQ(other, (Uids{14, 15}));

    // Served from the cache (the database changed meanwhile) and replacing the caller's sets.
    removeMember(1, 15);
    avatar = {1, 2};
    other = {3};
    EXPECT_TRUE(manager.getAvatarMemberSet(1, avatar, other));
    EXPECT_EQ(avatar, (Uids{10, 11, 12, 13}));
    EXPECT_EQ(other, (Uids{14, 15}));

    // Not ready: get leaves the caller's sets, fetch replaces them.
    manager.setAvatarMemberSetReady(1, false);
    avatar = {7};
    other = {8};
    EXPECT_FALSE(manager.getAvatarMemberSet(1, avatar, other));
    EXPECT_EQ(avatar, (Uids{7}));
    EXPECT_EQ(other, (Uids{8}));
    manager.fetchAvatarMemberSet(1, avatar, other);
    EXPECT_EQ(avatar, (Uids{10, 11, 12, 13}));
    EXPECT_EQ(other, (Uids{14, 15}));

    // Slot 3 on an uncached discussion with members caches it with the flag given.
    manager.setAvatarMemberSetReady(2, false);
    avatar.clear();
    other.clear();
    EXPECT_FALSE(manager.getAvatarMemberSet(2, avatar, other));
    EXPECT_TRUE(avatar.empty());
    manager.fetchAvatarMemberSet(2, avatar, other);
    EXPECT_EQ(avatar, (Uids{20, 21}));
    EXPECT_TRUE(other.empty());

    // Without stored members nothing is cached, whatever slot asks.
    manager.setAvatarMemberSetReady(3, true);
    avatar = {5};
    other = {6};
    EXPECT_FALSE(manager.getAvatarMemberSet(3, avatar, other));
    manager.fetchAvatarMemberSet(3, avatar, other);
    EXPECT_EQ(avatar, (Uids{5}));
    EXPECT_EQ(other, (Uids{6}));
    addMembers(3, {30});
    EXPECT_TRUE(manager.getAvatarMemberSet(3, avatar, other));  // asked again, now found
    EXPECT_EQ(avatar, (Uids{30}));
    EXPECT_TRUE(other.empty());
}

TEST_F(DiscussionAvatarManagerTest, MemberSignalsReloadOnTheLogicThread) {
    addMembers(1, {10, 11});
    DiscussionAvatarManager manager;
    Uids avatar, other;
    ASSERT_TRUE(manager.getAvatarMemberSet(1, avatar, other));
    manager.setAvatarMemberSetReady(1, false);

    // Emitted off the logic thread: the reload runs there and sets the entry ready again.
    addMembers(1, {12, 13, 14});
    std::thread emitter([] { emitAdded(1); });
    emitter.join();
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_TRUE(manager.getAvatarMemberSet(1, avatar, other));
    EXPECT_EQ(avatar, (Uids{10, 11, 12, 13}));
    EXPECT_EQ(other, (Uids{14}));

    // A signal for a discussion nobody asked for makes its entry.
    addMembers(2, {20});
    emitNamedSignal<NamedSignals::MembersRemovedFromDiscussion>(uint64_t(2), std::vector<uint64_t>{21});
    ASSERT_TRUE(ZefTest::drainLogicThread());
    db()->deleteDiscussionMembers(2);
    EXPECT_TRUE(manager.getAvatarMemberSet(2, avatar, other));
    EXPECT_EQ(avatar, (Uids{20}));

    // A reload that finds no members keeps the entry as it was.
    manager.setAvatarMemberSetReady(2, false);
    emitAdded(2);
    ASSERT_TRUE(ZefTest::drainLogicThread());
    avatar.clear();
    EXPECT_FALSE(manager.getAvatarMemberSet(2, avatar, other));
    manager.fetchAvatarMemberSet(2, avatar, other);
    EXPECT_EQ(avatar, (Uids{20}));
}

TEST_F(DiscussionAvatarManagerTest, DestroyedWhileReloadsArePending) {
    addMembers(1, {10, 11});
    for (int round = 0; round < 20; ++round) {
        auto manager = std::make_unique<DiscussionAvatarManager>();
        std::thread emitter([] {
            for (int i = 0; i < 20; ++i) emitAdded(1);
        });
        manager.reset();
        emitter.join();
    }
    ASSERT_TRUE(ZefTest::drainLogicThread());
}

}  // namespace
