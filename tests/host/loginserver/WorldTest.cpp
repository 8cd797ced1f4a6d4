/*
 * Exercises the World test data along its three sources: generated from a buddy count, parsed from
 * JSON text, and loaded from a path. Users, games and discussions belong to the world as a whole,
 * while buddies, tags and settings belong to an account. A world is therefore built first and
 * accounts are added afterwards, each with its own buddies and tags and a place in the
 * discussions. Calls that can fail return false and put the reason in an error string.
 */
#include "tests/support/World.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

using ZefTest::World;

// Two worlds are built from the same count and compared user by user, so anything random in
// generation has to repeat exactly. The lookups use at(), which throws when the second world lacks
// a uid, so a differing uid fails the test as well.
TEST(World, AGeneratedWorldIsTheSameEveryTimeAndHasTheAskedShape) {
    const World a = World::generate(1000);
    const World b = World::generate(1000);
    ASSERT_EQ(a.templateAccount.buddies.size(), 1000u);
    size_t online = 0, playing = 0;
    for (const auto& buddy : a.templateAccount.buddies) {
        const World::User& user = a.users.at(buddy.first);
        const World::User& same = b.users.at(buddy.first);
        EXPECT_EQ(user.name, same.name);
        EXPECT_EQ(user.status, same.status);
        EXPECT_EQ(user.apps, same.apps);
        EXPECT_EQ(user.avatar, same.avatar);
        if (user.status != 0) ++online;
        if (!user.apps.empty()) {
            ++playing;
            for (uint32_t app : user.apps) EXPECT_EQ(a.games.count(app), 1u) << "a running game is in the list";
        }
    }
    // About a third online, some of them playing.
    EXPECT_GT(online, 250u);
    // Both bounds are strict: of 1000 buddies, 251 to 449 may be online.
    EXPECT_LT(online, 450u);
    EXPECT_GT(playing, 30u);
    EXPECT_EQ(a.templateAccount.tags.size(), 10u);
    EXPECT_EQ(a.discussions.size(), 5u);
    size_t tagged = 0;
    // This sums memberships, not distinct users: a buddy carrying two tags would count twice
    // towards the 500.
    for (const auto& members : a.templateAccount.tagMembers) {
        for (uint64_t uid : members.second) EXPECT_EQ(a.templateAccount.buddies.count(uid), 1u);
        tagged += members.second.size();
    }
    EXPECT_EQ(tagged, 500u);
    for (const auto& d : a.discussions) {
        EXPECT_GE(d.second.members.size(), 2u);
        for (uint64_t uid : d.second.members) EXPECT_EQ(a.users.count(uid), 1u);
    }
    EXPECT_FALSE(a.templateAccount.recommended.empty());
    // Recommended users have to be strangers, so none of them may already be a buddy.
    for (uint64_t uid : a.templateAccount.recommended) EXPECT_EQ(a.templateAccount.buddies.count(uid), 0u);

    // Small worlds still have a tag, and a discussion once two buddies exist.
    const World small = World::generate(2);
    // The number of tags follows the world's size: ten for 1000 buddies, one for 2.
    EXPECT_EQ(small.templateAccount.tags.size(), 1u);
    EXPECT_EQ(small.discussions.size(), 1u);
    EXPECT_TRUE(World::generate(0).discussions.empty());
}

TEST(World, AccountsGetTheirOwnCopyAndJoinEveryDiscussion) {
    World world = World::generate(10);
    std::string error;
    ASSERT_TRUE(world.addAccount(1001, "alice", error)) << error;
    ASSERT_TRUE(world.addAccount(1002, "bob", error)) << error;
    // A uid can be added once. The name check below still finds "alice", so the refused call must
    // not have overwritten the first account with "again".
    EXPECT_FALSE(world.addAccount(1001, "again", error));
    // Accounts and generated users share one uid space, so an account cannot take a uid that
    // generation has already given out. The error has to name the uid.
    EXPECT_FALSE(world.addAccount(10000001, "clash", error)) << "a generated user's uid";
    EXPECT_NE(error.find("10000001"), std::string::npos) << error;
    EXPECT_EQ(world.users.at(1001).name, "alice");
    EXPECT_EQ(world.users.at(1001).avatar.size(), 32u);
    // Clearing one account's tags would empty the other's too if both referred to the same data.
    world.accounts.at(1001).tags.clear();
    EXPECT_FALSE(world.accounts.at(1002).tags.empty()) << "one account's change leaves the other's copy";
    for (const auto& d : world.discussions) {
        EXPECT_EQ(d.second.members.count(1001), 1u);
        EXPECT_EQ(d.second.members.count(1002), 1u);
        // The owner may be a generated member or the first account, 1001, but it is never left at
        // 0 and never passes to the account added second.
        EXPECT_NE(d.second.owner, 0u);
        EXPECT_NE(d.second.owner, 1002u) << "an unowned discussion goes to the first account";
    }
}

TEST(World, AHandWrittenFileGivesExactlyItsRecords) {
    // Users 2001 and 2002 leave out "buddy" and so count as buddies; 2003 opts out and can then be
    // listed under "recommended".
    const std::string text = R"({
      "users": [
        {"uid": 2001, "name": "bob", "signature": "hi", "status": 8714, "apps": [77], "remark": "Bobby"},
        {"uid": 2002, "name": "carol", "avatar": false},
        {"uid": 2003, "name": "dave", "buddy": false, "games": [{"game": 77, "recency": 9}]}
      ],
      "tags": [{"id": 40, "name": "Raiders", "members": [2001]}],
      "discussions": [{"id": 900, "name": "Raid night", "members": [2001, 2002], "limit": 5, "permanent": true}],
      "settings": {"privacy": 3, "language": "de", "region": "AT", "enableSound": false},
      "games": [{"id": 77, "name": "Star Rally", "flag": 1}],
      "recommended": [2003],
      "startup": {"region": "AT", "files": [{"id": 106, "version": 4}]},
      "heartbeat": 30
    })";
    World world;
    std::string error;
    ASSERT_TRUE(World::parse(text, "w.json", world, error)) << error;
    // The buddies, tags and settings of the file are checked through an account, so one has to be
    // added before they can be read.
    ASSERT_TRUE(world.addAccount(1001, "alice", error)) << error;
    const World::Account& alice = world.accounts.at(1001);
    ASSERT_EQ(alice.buddies.size(), 2u);
    EXPECT_EQ(alice.buddies.at(2001).remark, "Bobby");
    EXPECT_EQ(world.users.at(2001).status, 8714u);
    EXPECT_EQ(world.users.at(2001).apps, std::vector<uint32_t>{77});
    // An avatar that is not mentioned is filled in with 32 characters; "avatar": false, as for
    // 2002, leaves it empty.
    EXPECT_EQ(world.users.at(2001).avatar.size(), 32u);
    EXPECT_TRUE(world.users.at(2002).avatar.empty());
    EXPECT_EQ(world.users.at(2003).recentGames.size(), 1u);
    EXPECT_EQ(alice.tags.at(40), "Raiders");
    EXPECT_EQ(alice.tagMembers.at(40), std::set<uint64_t>{2001});
    const World::Discussion& d = world.discussions.at(900);
    // The file lists 2001 and 2002 and names no owner. Adding the account makes it the third
    // member and, as the first account, the owner.
    EXPECT_EQ(d.members, (std::set<uint64_t>{1001, 2001, 2002}));
    EXPECT_EQ(d.owner, 1001u);
    EXPECT_EQ(d.memberLimit, 5u);
    EXPECT_EQ(d.flags, 1u);
    EXPECT_EQ(alice.privacy, 3u);
    EXPECT_EQ(alice.language + alice.region, "deAT");
    // These values are stored as text, so the comparison is with "0" and "1" rather than with
    // booleans.
    EXPECT_EQ(alice.userData.at(7007).value, "0");
    EXPECT_EQ(alice.userData.at(7004).value, "1");
    EXPECT_EQ(alice.recommended, std::vector<uint64_t>{2003});
    EXPECT_EQ(world.startup.files.size(), 1u);
    EXPECT_EQ(world.heartbeatSeconds, 30u);
    // New ids have to start above those in the file, here at 41 and 901 or later, or a tag or
    // discussion created afterwards would collide with a listed one.
    EXPECT_GT(world.nextTagId, 40u);
    EXPECT_GT(world.nextDiscussionId, 900u);
}

// Each expected error starts with the name handed to parse, then the line counted from 1, then the
// path of the key with indexes counted from 0: a repeated uid in the second user is reported at
// users[1].uid.
TEST(World, ABadFileIsRefusedWithItsLineOrKey) {
    struct Case {
        const char* name;
        std::string text;
        std::string expected;  // the start of the error
    } cases[] = {
        {"not json", "{\n  \"users\": [\n}", "w.json:3: "},
        {"trailing text", "{} x", "w.json:1: "},
        {"duplicate key", "{\"heartbeat\": 1,\n \"heartbeat\": 2}", "w.json:2: "},
        {"root not an object", "[1]", "w.json:1: expected an object"},
        {"unknown key", "{\n\n  \"buddies\": []}", "w.json:3: buddies: unknown key"},
        {"uid as text", "{\"users\": [\n {\"uid\": \"7\"}]}", "w.json:2: users[0].uid: expected an unsigned number"},
        {"uid 0", "{\"users\": [{\"uid\": 0}]}", "w.json:1: users[0].uid: must not be 0"},
        {"negative status", "{\"users\": [{\"uid\": 5,\n\"status\": -1}]}", "w.json:2: users[0].status: expected an"},
        {"status too large", "{\"users\": [{\"uid\": 5, \"status\": 4294967296}]}", "w.json:1: users[0].status: too large"},
        {"uid twice", "{\"users\": [{\"uid\": 5}, {\"uid\": 5}]}", "w.json:1: users[1].uid: uid listed twice"},
        {"tag of a non-buddy", "{\"users\": [{\"uid\": 5, \"buddy\": false}],\n \"tags\": [{\"id\": 1, \"name\": \"x\", \"members\": [5]}]}",
         "w.json:2: tags[0].members[0]: not a buddy"},
        {"discussion of a stranger", "{\"discussions\": [{\"id\": 1, \"name\": \"x\", \"members\": [9]}]}",
         "w.json:1: discussions[0].members[0]: not a user of the world"},
        {"owner outside", "{\"users\": [{\"uid\": 5}], \"discussions\": [{\"id\": 1, \"name\": \"x\", \"owner\": 5}]}",
         "w.json:1: discussions[0].owner: not a member"},
        {"language alone", "{\"settings\": {\"language\": \"en\"}}", "w.json:1: settings: \"language\" and \"region\" go together"},
        {"long region", "{\"settings\": {\"language\": \"en\", \"region\": \"USA\"}}", "w.json:1: settings.region: expected two letters"},
        {"privacy bits", "{\"settings\": {\"privacy\": 8}}", "w.json:1: settings.privacy: only bits"},
        {"remark of a stranger", "{\"users\": [{\"uid\": 5, \"buddy\": false, \"remark\": \"x\"}]}",
         "w.json:1: users[0].remark: only a buddy"},
        {"bool as number", "{\"users\": [{\"uid\": 5, \"buddy\": 1}]}", "w.json:1: users[0].buddy: expected true or false"},
        {"fraction", "{\"heartbeat\": 1.5}", "w.json:1: heartbeat: expected an unsigned number"},
        {"file without version", "{\"startup\": {\"files\": [{\"id\": 3}]}}", "w.json:1: startup.files[0].version: expected"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh world and error string for each case keep one failure from leaking into the
        // next.
        World world;
        std::string error;
        EXPECT_FALSE(World::parse(c.text, "w.json", world, error));
        // With a start position of 0, rfind can match only at the very beginning, so this is a
        // "starts with" test and the expected text may stop in the middle of the message.
        EXPECT_EQ(error.rfind(c.expected, 0), 0u) << error;
    }
    World world;
    std::string error;
    EXPECT_FALSE(World::load("/nonexistent/world.json", world, error));
    EXPECT_NE(error.find("/nonexistent/world.json"), std::string::npos);
}

}  // namespace
