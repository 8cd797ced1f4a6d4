/*
 * Drives a real TagManager from the outside and checks what it leaves behind: the rows in the
 * database, the answers of its queries, the signals it emits and the packets that reach a loopback
 * peer. The fixture builds the signals and fakes first, then the manager, then watchers that count
 * replies and pushes. A test usually plants rows, loads them, gives the peer a reply for a
 * command, calls the manager and settles before it looks. Settling matters because replies and
 * pushes are worked off on the logic thread, so a check made straight after the call could see the
 * old state. The reply and push counts run on for the whole test, and so does the marker count
 * that cuts the sent packets into slices.
 */
#include "Manager/social/TagManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "host/database/DatabaseManager.h"
#include "host/datamodel/TagInfo.h"
#include "host/datamodel/UserInfo.h"
#include "runtime/ObjectGetters.h"
#include "runtime/net/RecordCheck.h"
#include "runtime/signal/NamedSignals.h"
#include "schema/Commands.h"
#include "schema/ZefData.pb.h"
#include "tests/runtime/router/RouterTestSupport.h"
#include "tests/support/EventRecorder.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ManagerFakes.h"
#include "tests/support/SignalRecorder.h"
#include "tests/support/TaskSync.h"

namespace {

using namespace ZefData::Cmd;
using namespace std::chrono_literals;
using Packet = ZefTest::LoopbackPeer::Packet;
using Ids = std::vector<uint64_t>;
using Pairs = std::vector<std::pair<uint64_t, uint64_t>>;  // (tag id, uid)
using RelationSig = void(unsigned int, uint64_t, uint64_t);
using TagSig = void(unsigned int, boost::shared_ptr<Data::TagInfo>);
using TagDeletedSig = void(unsigned int, uint64_t);
using Relation = std::tuple<unsigned int, uint64_t, uint64_t>;

// A command nobody answers, sent after the code under test: once it has arrived, whatever was
// sent before it on the same connection has arrived too.
constexpr unsigned kMarker = 60001;

// The check is non-fatal because a function that returns a value cannot use the ASSERT macros;
// after a failed parse the caller still gets a message, with whatever was read, and its own checks
// fail in turn.
template <class Message>
Message parsed(const Packet& packet) {
    Message message;
    EXPECT_TRUE(message.ParseFromString(packet.body)) << "cmd " << packet.header.cmd();
    return message;
}

// Copies the field into a plain vector so that it can be compared with a literal list; order and
// repeats are kept, and several tests depend on both.
Ids ids(const google::protobuf::RepeatedField<google::protobuf::uint64>& field) {
    return Ids(field.begin(), field.end());
}

// Reduces packets to their command numbers in order of arrival. Tests assert on this list before
// they index into the packets, so a missing packet ends the test instead of reading past the end.
std::vector<unsigned> commands(const std::vector<Packet>& packets) {
    std::vector<unsigned> out;
    for (const Packet& p : packets) out.push_back(p.header.cmd());
    return out;
}

// Runs `work` on the logic thread and waits for it.
void onLogicThread(std::function<void()> work) {
    // Held by shared_ptr and captured by value: if the wait below gives up, the task can still set
    // the event after this function has returned.
    auto done = std::make_shared<ZefTest::Event>();
    auto handle = ZefTaskManager::TaskPool::getInstance()->Run(
        {[work, done] {
             work();
             done->set();
         },
         "TagManagerTest::onLogicThread"},
        true, ZEF_THREADNAME_COMMON_LOGIC);
    // A fatal failure here leaves only this helper; the calling test goes on.
    ASSERT_TRUE(done->wait());
}

// The manager on the real host (SQLite in a temporary folder), the network manager connected to
// a loopback peer, and the request-sync router; the user-information cache and the list
// versions are the shared fakes under their real keys.
class TagManagerTest : public RouterTest::ConnectedHost {
protected:
    // The order counts: host, fakes, recorders, manager. The fakes are in place and the recorders
    // connected before the manager exists, so no signal it emits can be missed.
    void SetUp() override {
        ConnectedHost::SetUp();
        // A failed ASSERT in the base only returns from the base function, so it has to be asked
        // for here before the host is used.
        if (HasFatalFailure()) return;
        // The getters are called before the fake lists are read; the two size checks then prove
        // that exactly one fake of each kind was made, which makes index 0 the one in use. The
        // shared pointers are kept for the life of the fixture.
        userInfoHold_ = getUserInfoManager();
        versionsHold_ = getVersionControlManager();
        ASSERT_EQ(userFakes_.size(), 1u);
        ASSERT_EQ(versionFakes_.size(), 1u);
        users = userFakes_[0];
        versions = versionFakes_[0];
        for (const char* name : {"TagBuddyRelationAdded", "TagBuddyRelationDeleted"}) {
            signals.record<RelationSig>(name);
        }
        signals.record<TagSig>("TagAdded");
        signals.record<TagSig>("TagUpdated");
        signals.record<TagDeletedSig>("TagDeleted");
        signals.record<void()>("TagListUpdated");
        signals.record<void()>("TagBuddyRelationsUpdated");
        makeManager();
    }

    // The manager and the watchers go first, because taking the watchers off needs the network
    // manager that the base class provides.
    void TearDown() override {
        dropManager();
        ConnectedHost::TearDown();
    }

    // Watchers added after the manager's own handlers: once one has seen a packet, the manager
    // has had it (and posted its work to the logic thread).
    void makeManager() {
        tags = std::make_unique<ZefCore::TagManager>();
        replyWatcher_ = boost::make_shared<Net::ReplyHandler>(
            [this](const ZefData::ClientPacketHeader& h, unsigned long long, const char*, unsigned, const char*,
                   unsigned) { replies.add(h.cmd()); });
        pushWatcher_ = boost::make_shared<Net::PushHandler>(
            [this](const ZefData::ClientPacketHeader& h, const char*, unsigned) { pushes.add(h.cmd()); });
        network()->addReplyHandler(replyWatcher_);
        network()->addPushHandler(pushWatcher_);
    }
    // Also called in the middle of a test to imitate a restart. The null checks are for a SetUp
    // that stopped before makeManager: gtest runs TearDown even then.
    void dropManager() {
        if (replyWatcher_) network()->removeReplyHandler(replyWatcher_);
        if (pushWatcher_) network()->removePushHandler(pushWatcher_);
        tags.reset();
    }

    Database::DatabaseManager& db() { return *host.host().databaseManager(); }

    // Writes straight to the database, past the manager, so nothing is announced and the manager
    // knows nothing of the rows until initFromDatabase. Equal relation pairs are stored as
    // separate rows.
    void plant(const std::vector<Data::TagInfo>& tagRows, const Pairs& relations) {
        for (const Data::TagInfo& tag : tagRows) ASSERT_TRUE(db().saveTagInfo(tag));
        for (const auto& pair : relations) ASSERT_TRUE(db().addTagBuddyRelation(pair.first, pair.second));
    }
    // Loading announces "TagListUpdated" and "TagBuddyRelationsUpdated"; they are cleared here so
    // that a later check of the signal sequence sees only what the test itself caused.
    void plantAndLoad(const std::vector<Data::TagInfo>& tagRows, const Pairs& relations) {
        plant(tagRows, relations);
        tags->initFromDatabase();
        signals.clear();
    }

    // Reads names by id from the database, not from the manager's memory. The stored buddy count
    // is left out, so a check with this helper says nothing about it.
    std::map<uint64_t, std::string> storedTags() {
        std::map<uint64_t, Data::TagInfo> rows;
        EXPECT_TRUE(db().getTagList(rows));
        std::map<uint64_t, std::string> out;
        for (const auto& row : rows) out[row.first] = row.second.name;
        return out;
    }
    Pairs storedRelations() {
        Pairs rows;
        EXPECT_TRUE(db().getTagBuddyRelations(rows));
        // Sorted so that expectations do not hang on row order. Repeats stay in, so a relation
        // stored twice shows up as two equal pairs.
        std::sort(rows.begin(), rows.end());
        return rows;
    }

    // Waits until the watcher has seen `count` replies (in all) and the logic thread has run
    // what they posted.
    void settleReplies(size_t count) {
        // The count is a running total: a test that settled 1 reply and then causes one more must
        // ask for 2. Asking for 1 again would return at once, before the new reply is in.
        ASSERT_TRUE(replies.waitFor(count)) << "replies seen: " << replies.size();
        ASSERT_TRUE(ZefTest::drainLogicThread());
    }
    void settlePushes(size_t count) {
        // Counts like settleReplies, and a push that the manager drops as unreadable counts too,
        // because the watcher sees the header only.
        ASSERT_TRUE(pushes.waitFor(count));
        ASSERT_TRUE(ZefTest::drainLogicThread());
    }

    // Everything the manager sent since the previous call.
    std::vector<Packet> sentSinceLastLook() {
        // Calls such as removeTags move their work to the logic thread, so that is drained first;
        // otherwise the marker could overtake the request it is meant to follow.
        EXPECT_TRUE(ZefTest::drainLogicThread());
        EXPECT_TRUE(network()->sendEmptyRequest(kMarker, Net::StatusCallback(), 0));
        ++markers_;
        // Waits for as many markers as have been sent so far, since the markers of earlier calls
        // are still in the peer's list.
        EXPECT_TRUE(peer.waitForCommand(kMarker, markers_));
        std::vector<Packet> out;
        size_t seen = 0;
        for (const Packet& p : peer.packets()) {
            if (p.header.cmd() == kMarker) {
                ++seen;
            } else if (seen == markers_ - 1) {
                // Keeps what lies between the last two markers. With the peer holding A, marker,
                // B, marker, the second call has markers_ at 2: A passes while seen is 0 and is
                // left out, B passes while seen is 1 and is kept. On the first call the slice
                // starts at the beginning of the connection.
                out.push_back(p);
            }
        }
        return out;
    }

    std::vector<Relation> relationSignals(const std::string& name) { return signals.calls<RelationSig>(name); }

    std::vector<uint64_t> tagIdsOf(const std::vector<boost::shared_ptr<Data::TagInfo>>& list) {
        std::vector<uint64_t> out;
        for (const auto& tag : list) out.push_back(tag->id);
        return out;
    }

    // Members are built in this order and destroyed in reverse, so the named signals are there
    // before the recorder and the manager and outlast both.
    NamedSignalHolder named_ = createNamedSignals();
    ZefTest::Journal journal;
    std::vector<ZefTest::UserInfoManagerFake*> userFakes_;
    std::vector<ZefTest::VersionControlManagerFake*> versionFakes_;
    // Takes the addresses of the journal and of the list above, so it has to be declared after
    // them; both then outlive the key as well.
    std::shared_ptr<void> userKey_ = ZefTest::registerFake<ZefTest::UserInfoManagerFake>(journal, "", &userFakes_);
    std::shared_ptr<void> versionKey_ =
        ZefTest::registerFake<ZefTest::VersionControlManagerFake>(journal, "", &versionFakes_);
    std::shared_ptr<ZefCore::IUserInfoManager> userInfoHold_;
    std::shared_ptr<ZefCore::IVersionControlManager> versionsHold_;
    ZefTest::UserInfoManagerFake* users = nullptr;
    ZefTest::VersionControlManagerFake* versions = nullptr;
    ZefTest::SignalRecorder signals;
    ZefTest::EventRecorder<unsigned> replies;
    ZefTest::EventRecorder<unsigned> pushes;
    std::unique_ptr<ZefCore::TagManager> tags;

private:
    Net::ReplyHandlerPtr replyWatcher_;
    Net::PushHandlerPtr pushWatcher_;
    // Number of markers sent by this fixture. gtest makes a new fixture object for each test, so
    // it starts at 0 together with a new connection.
    size_t markers_ = 0;
};

// --- Loading and queries ----------------------------------------------------------------------

TEST_F(TagManagerTest, LoadsTheStoresAndAnswersTheQueries) {
    // The second argument says whether the cached record is a buddy. A uid that was never put is a
    // third state, unknown, which the queries treat differently from a known non-buddy.
    users->putUser(10, true);
    users->putUser(11, true);
    // Tag 9 is not in the list; (1, 11) is stored twice; tag 2 was stored with a count of 7.
    plant({{1, "Family", 0}, {2, "Work", 7}}, {{1, 10}, {1, 11}, {2, 10}, {9, 10}, {1, 11}});
    // Announces the tag list before the relations, once each, however many rows were read.
    tags->initFromDatabase();
    EXPECT_EQ(signals.sequence(), (std::vector<std::string>{"TagListUpdated", "TagBuddyRelationsUpdated"}));

    std::vector<boost::shared_ptr<Data::TagInfo>> list;
    // The query appends to the vector and does not clear it: two calls over two tags give four
    // entries, the first pair without counts and the second pair with them.
    tags->getTagList(list, false);
    tags->getTagList(list, true);
    ASSERT_EQ(list.size(), 4u);
    EXPECT_EQ(tagIdsOf(list), (Ids{1, 2, 1, 2}));
    EXPECT_EQ(list[0]->name, "Family");
    EXPECT_EQ(list[0]->buddyCount, 0u);
    EXPECT_EQ(list[1]->buddyCount, 0u);  // not the stored 7
    EXPECT_EQ(list[2]->buddyCount, 3u);  // repeats count
    EXPECT_EQ(list[3]->buddyCount, 1u);

    boost::shared_ptr<Data::TagInfo> info;
    // Without counting, the single lookup returns the stored record as it is, with its 7, whereas
    // the list query above gave 0 for the same tag. With counting, both give the 1 relation that
    // is held.
    ASSERT_TRUE(tags->getTagInfo(2, info, false));
    EXPECT_EQ(info->buddyCount, 7u);
    ASSERT_TRUE(tags->getTagInfo(2, info, true));
    EXPECT_EQ(info->buddyCount, 1u);
    // Keeps the pointer from the last successful lookup, to show that a lookup that fails leaves
    // the caller's variable as it was.
    const boost::shared_ptr<Data::TagInfo> before = info;
    EXPECT_FALSE(tags->getTagInfo(9, info, true));
    EXPECT_EQ(info, before);

    std::vector<boost::shared_ptr<Data::TagInfo>> ofUser;
    tags->getTagsOfUser(10, ofUser);
    EXPECT_EQ(tagIdsOf(ofUser), (Ids{1, 2}));  // tag 9 is skipped
    Ids uids;
    // Tag 9 is not in the list, yet its relation is held and answered here, unlike in
    // getTagsOfUser. The next call appends, which gives 10 from tag 9 and then 10, 11, 11 from tag
    // 1.
    tags->getUserIdsWithTag(9, uids);
    tags->getUserIdsWithTag(1, uids);
    EXPECT_EQ(uids, (Ids{10, 10, 11, 11}));
    std::vector<boost::shared_ptr<Data::UserInfo>> buddies;
    // Starts from the same relations as the uid query, but a repeated relation yields one record,
    // so 10, 11, 11 becomes two buddies.
    tags->getBuddiesWithTag(1, buddies);
    ASSERT_EQ(buddies.size(), 2u);  // each buddy once
    EXPECT_EQ(buddies[0]->uid, 10u);
    EXPECT_EQ(buddies[1]->uid, 11u);

    EXPECT_TRUE(tags->doesUserHaveTag(10, 2));
    EXPECT_TRUE(tags->doesTagHaveUser(2, 10));
    EXPECT_FALSE(tags->doesUserHaveTag(11, 2));
    EXPECT_FALSE(tags->doesTagHaveUser(2, 11));
    // The relation (2, 10) is still held; the answer turns false because the user is no longer a
    // buddy. The last check of the test shows that this question sends no removal request.
    users->putUser(10, false);
    EXPECT_FALSE(tags->doesUserHaveTag(10, 2));

    // A second load adds to what is held.
    tags->initFromDatabase();
    // Loading does not clear first, so the 3 relations of tag 1 are held twice over and count as
    // 6.
    ASSERT_TRUE(tags->getTagInfo(1, info, true));
    EXPECT_EQ(info->buddyCount, 6u);
    EXPECT_TRUE(sentSinceLastLook().empty());
}

TEST_F(TagManagerTest, TagNamesFoldAsciiLettersOnly) {
    plantAndLoad({{1, "Family", 0}, {2, "\xC3\xA9t\xC3\xA9", 0}}, {});  // "été"
    // "Famil" and "Familyy" pin down that the whole name has to match, not a prefix in either
    // direction. The accented names work on UTF-8 bytes: only the "t" between the two letters is
    // folded, the bytes of the accented letters must be equal.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"Family", true},          {"family", true},       {"FAMILY", true},
        {"Famil", false},          {"Familyy", false},     {"\xC3\xA9T\xC3\xA9", true},  // "éTé"
        {"\xC3\x89t\xC3\x89", false},  // "ÉtÉ": a non-ASCII case pair differs
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(tags->hasTagName(c.first), c.second) << c.first;
}

// --- Requests ---------------------------------------------------------------------------------

TEST_F(TagManagerTest, AddAndRenameRefusalsSendNothing) {
    plantAndLoad({{5, "Work", 0}, {9, "jobs", 0}, {11, "\xC3\xA9t\xC3\xA9", 0}}, {});
    EXPECT_FALSE(tags->addTag("work"));
    EXPECT_FALSE(tags->addTag("JOBS"));
    // The check for a taken name does not leave out the tag being renamed, so its own name in
    // other letters counts as taken.
    EXPECT_FALSE(tags->renameTag(5, "WORK"));   // only the letter case changes
    EXPECT_FALSE(tags->renameTag(5, "Jobs"));   // tag 9's name
    EXPECT_FALSE(tags->renameTag(77, "Gym"));   // unknown tag
    EXPECT_TRUE(sentSinceLastLook().empty());

    // A return value of true means only that a request was sent. The tag enters the list when the
    // reply arrives, and none is set up here.
    EXPECT_TRUE(tags->addTag("\xC3\x89T\xC3\x89"));  // "ÉTÉ" differs from "été"
    EXPECT_TRUE(tags->renameTag(5, "Office"));
    const std::vector<Packet> sent = sentSinceLastLook();
    ASSERT_EQ(commands(sent), (std::vector<unsigned>{kTagAdd, kTagRename}));
    EXPECT_EQ(parsed<ZefData::TagAddRequest>(sent[0]).name(), "\xC3\x89T\xC3\x89");
    const auto rename = parsed<ZefData::TagRenameRequest>(sent[1]);
    EXPECT_EQ(rename.tag_id(), 5u);
    EXPECT_EQ(rename.name(), "Office");
}

TEST_F(TagManagerTest, RemoveTagsSendsBatchesOfFifty) {
    // First the number of ids, then the expected batch sizes: 51 ids go out as 50 and 1, 120 as
    // 50, 50 and 20, and an empty list sends no packet at all.
    const std::vector<std::pair<size_t, std::vector<int>>> cases = {
        {0, {}}, {50, {50}}, {51, {50, 1}}, {120, {50, 50, 20}}};
    for (const auto& c : cases) {
        Ids tagIds;
        for (size_t i = 0; i < c.first; ++i) tagIds.push_back(1000 + i);
        // No tags are loaded in this test, so the ids are sent without being looked up in the
        // list.
        tags->removeTags(tagIds);  // from the test thread: moves to the logic thread
        const std::vector<Packet> sent = sentSinceLastLook();
        std::vector<int> sizes;
        Ids all;
        for (const Packet& p : sent) {
            EXPECT_EQ(p.header.cmd(), kTagRemove);
            const Ids batch = ids(parsed<ZefData::TagRemoveRequest>(p).tag_ids());
            sizes.push_back(static_cast<int>(batch.size()));
            all.insert(all.end(), batch.begin(), batch.end());
        }
        EXPECT_EQ(sizes, c.second) << c.first << " ids";
        // The batches put end to end must equal the input, so that an id lost, sent twice or moved
        // at a batch edge shows.
        EXPECT_EQ(all, tagIds);
    }
}

TEST_F(TagManagerTest, SyncTagListAsksByTheStoredVersions) {
    // The first two numbers are passed to syncTagList, the next two are what the version store
    // holds, and the last field lists the commands expected.
    struct Case {
        unsigned listVersion, relationVersion, storedList, storedRelations;
        std::vector<unsigned> sent;
    };
    // A list is asked for when the version passed is 0 or higher than the stored one. In {7, 3, 8,
    // 2} the stored list is newer (8 over 7), so only the relations are fetched (3 over 2). In {0,
    // 0, 7, 3} both are due, yet only the tag list is asked for: the relations wait for its reply,
    // and no reply is set up at this point.
    const std::vector<Case> cases = {
        {0, 0, 7, 3, {kTagListGet}},
        {7, 3, 7, 3, {}},
        {7, 3, 7, 2, {kTagBuddyListGet}},
        {7, 3, 8, 2, {kTagBuddyListGet}},
        {7, 0, 7, 9, {kTagBuddyListGet}},
        {7, 3, 6, 3, {kTagListGet}},
    };
    for (const Case& c : cases) {
        // Key 1 holds the version of the tag list and key 5 that of the relations.
        versions->putListVersion(1, c.storedList);
        versions->putListVersion(5, c.storedRelations);
        tags->syncTagList(c.listVersion, c.relationVersion);
        const std::vector<Packet> sent = sentSinceLastLook();
        EXPECT_EQ(commands(sent), c.sent) << c.listVersion << "/" << c.relationVersion << " over " << c.storedList
                                          << "/" << c.storedRelations;
        for (const Packet& p : sent) EXPECT_TRUE(p.body.empty());
    }

    // The 305 carries the relation version as its context; its reply checks the relations
    // against it (stored relation version 3 here).
    peer.replyTo(kTagListGet, ZefTest::LoopbackPeer::replyWith(ZefData::TagListGetReply()));
    // With 3 stored, relation version 3 asks nothing more, 4 is newer and asks, and 0 asks
    // whatever is stored.
    const std::vector<std::pair<unsigned, std::vector<unsigned>>> afterReply = {
        {3, {kTagListGet}}, {4, {kTagListGet, kTagBuddyListGet}}, {0, {kTagListGet, kTagBuddyListGet}}};
    size_t answered = 0;
    for (const auto& c : afterReply) {
        // Put back in each round because the reply overwrites it with its own version. At 6, the 7
        // passed below is newer, so the tag list is asked for again.
        versions->putListVersion(1, 6);
        versions->putListVersion(5, 3);
        tags->syncTagList(c.first == 0 ? 0 : 7, c.first);
        settleReplies(++answered);
        EXPECT_EQ(commands(sentSinceLastLook()), c.second) << "relation version " << c.first;
    }
}

TEST_F(TagManagerTest, UpdatesOfAUserSendOnlyKnownTags) {
    users->putUser(10, true);
    users->putUser(11, false);  // a former buddy
    // Tag 2 is related to user 11 twice and tag 7 is not in the list, which is what the removal of
    // all tags below has to sort out.
    plantAndLoad({{1, "A", 0}, {2, "B", 0}}, {{1, 11}, {2, 11}, {2, 11}, {7, 11}});

    tags->addTagsForUser(10, {99, 98});  // none is known
    tags->addTagsForUser(11, {1});       // not a buddy: nothing, no line
    tags->addTagsForUser(12, {1});       // unknown user: nothing
    EXPECT_TRUE(sentSinceLastLook().empty());

    // Unknown tag 99 is dropped while the order and the repeated 2 stay, so the packet carries 2,
    // 1, 2.
    tags->addTagsForUser(10, {2, 99, 1, 2});
    // Adding was refused for user 11, but removal works for a user who is no longer a buddy;
    // otherwise such relations could not be cleared.
    tags->removeTagsForUser(11, {1, 99});
    // Still names tag 1, although its removal was requested a line earlier: a request changes
    // nothing locally until its reply arrives.
    tags->removeAllTagsForUser(11);  // tags 1 and 2 once each; 7 is not known
    std::vector<Packet> sent = sentSinceLastLook();
    ASSERT_EQ(commands(sent), (std::vector<unsigned>{kTagBuddyUpdate, kTagBuddyUpdate, kTagBuddyUpdate}));
    auto added = parsed<ZefData::TagBuddyUpdateRequest>(sent[0]);
    ASSERT_EQ(added.updates_size(), 1);
    EXPECT_EQ(added.updates(0).uid(), 10u);
    EXPECT_EQ(ids(added.updates(0).added_tag_ids()), (Ids{2, 1, 2}));
    EXPECT_TRUE(added.updates(0).removed_tag_ids().empty());
    EXPECT_FALSE(added.updates(0).has_field1());
    auto removed = parsed<ZefData::TagBuddyUpdateRequest>(sent[1]);
    EXPECT_EQ(ids(removed.updates(0).removed_tag_ids()), (Ids{1}));
    EXPECT_TRUE(removed.updates(0).added_tag_ids().empty());
    auto all = parsed<ZefData::TagBuddyUpdateRequest>(sent[2]);
    EXPECT_EQ(all.updates(0).uid(), 11u);
    EXPECT_EQ(ids(all.updates(0).removed_tag_ids()), (Ids{1, 2}));

    tags->removeAllTagsForUser(12);
    // No users, no request; the same holds for user 12 above, who has no relations.
    tags->removeUsersFromTag(1, {});
    EXPECT_TRUE(sentSinceLastLook().empty());
}

TEST_F(TagManagerTest, UpdateUsersForTagSendsTheSetDifferences) {
    for (uint64_t uid : {10, 11, 12}) users->putUser(uid, true);
    users->putUser(13, false);
    plantAndLoad({{1, "A", 0}}, {{1, 10}, {1, 11}});

    // The same two users in another order: the difference is taken between sets, so there is
    // nothing to send.
    tags->updateUsersForTag(1, {11, 10});
    EXPECT_TRUE(sentSinceLastLook().empty());

    // The list is the wanted end state. 11 is held already, 12 is new and sent once despite the
    // repeat, 13 is not a buddy and 14 is unknown, so neither is added, and 10 is missing from the
    // list and therefore removed.
    tags->updateUsersForTag(1, {11, 12, 13, 14, 12});
    std::vector<Packet> sent = sentSinceLastLook();
    ASSERT_EQ(commands(sent), (std::vector<unsigned>{kTagBuddyUpdateByTag}));
    auto request = parsed<ZefData::TagBuddyUpdateByTagRequest>(sent[0]);
    EXPECT_EQ(request.tag_id(), 1u);
    EXPECT_EQ(ids(request.added_uids()), (Ids{12}));
    EXPECT_EQ(ids(request.removed_uids()), (Ids{10}));

    // An empty list removes all users held for the tag. That is 10 and 11, without 12, because the
    // request before it was never answered and so never applied.
    tags->updateUsersForTag(1, {});
    sent = sentSinceLastLook();
    ASSERT_EQ(commands(sent), (std::vector<unsigned>{kTagBuddyUpdateByTag}));
    request = parsed<ZefData::TagBuddyUpdateByTagRequest>(sent[0]);
    EXPECT_TRUE(request.added_uids().empty());
    EXPECT_EQ(ids(request.removed_uids()), (Ids{10, 11}));
}

// A read never strips a user the cache cannot identify: only a record that says "not a buddy"
// leads to a removal request.
TEST_F(TagManagerTest, QueriesAskToRemoveOnlyKnownNonBuddies) {
    users->putUser(10, true);
    users->putUser(11, false);
    // Tag 1 covers the three kinds of user: 12 is unknown to the cache, 11 is a known non-buddy
    // stored twice, and 10 is a buddy.
    plantAndLoad({{1, "A", 0}, {2, "B", 0}}, {{1, 12}, {1, 11}, {1, 10}, {1, 11}, {2, 11}, {2, 12}});

    Ids uids;
    tags->getUserIdsWithTag(1, uids);
    // Both 11 and 12 are held back from the caller, but only 11 goes into the removal request, and
    // once although two relations name it.
    EXPECT_EQ(uids, (Ids{10}));
    std::vector<Packet> sent = sentSinceLastLook();
    ASSERT_EQ(commands(sent), (std::vector<unsigned>{kTagBuddyUpdateByTag}));
    auto request = parsed<ZefData::TagBuddyUpdateByTagRequest>(sent[0]);
    EXPECT_EQ(request.tag_id(), 1u);
    EXPECT_EQ(ids(request.removed_uids()), (Ids{11}));
    EXPECT_TRUE(request.added_uids().empty());

    // Asked again before the server answers: asked again.
    std::vector<boost::shared_ptr<Data::UserInfo>> buddies;
    tags->getBuddiesWithTag(1, buddies);
    ASSERT_EQ(buddies.size(), 1u);
    EXPECT_EQ(buddies[0]->uid, 10u);
    sent = sentSinceLastLook();
    ASSERT_EQ(commands(sent), (std::vector<unsigned>{kTagBuddyUpdateByTag}));
    EXPECT_EQ(ids(parsed<ZefData::TagBuddyUpdateByTagRequest>(sent[0]).removed_uids()), (Ids{11}));

    std::vector<boost::shared_ptr<Data::TagInfo>> ofUser;
    tags->getTagsOfUser(12, ofUser);  // unknown to the cache
    EXPECT_TRUE(ofUser.empty());
    EXPECT_TRUE(sentSinceLastLook().empty());

    // Asking by user sends a request by user, with each tag once: (1, 11) is stored twice but tag
    // 1 is named a single time. The queries by tag above use the request by tag instead.
    tags->getTagsOfUser(11, ofUser);  // known, not a buddy
    EXPECT_TRUE(ofUser.empty());
    sent = sentSinceLastLook();
    ASSERT_EQ(commands(sent), (std::vector<unsigned>{kTagBuddyUpdate}));
    auto update = parsed<ZefData::TagBuddyUpdateRequest>(sent[0]);
    EXPECT_EQ(update.updates(0).uid(), 11u);
    EXPECT_EQ(ids(update.updates(0).removed_tag_ids()), (Ids{1, 2}));
}

// --- Replies and pushes -------------------------------------------------------------------------

TEST_F(TagManagerTest, TagListReplyReplacesTheListAndThenChecksTheRelations) {
    // The reply below leaves out tag 3, which has a relation, and renames tag 1, which has a
    // stored count of 4.
    plantAndLoad({{1, "One", 4}, {2, "Two", 0}, {3, "Three", 0}}, {{3, 20}, {1, 21}});
    versions->putListVersion(1, 9);
    versions->putListVersion(5, 5);
    ZefData::TagListGetReply reply;
    reply.set_tag_list_version(4);  // lower than the stored 9: stored all the same
    for (const auto& t : std::vector<std::pair<uint64_t, std::string>>{{1, "Uno"}, {2, "Two"}}) {
        ZefData::TagInfo* info = reply.add_tags();
        info->set_tag_id(t.first);
        info->set_name(t.second);
    }
    peer.replyTo(kTagListGet, ZefTest::LoopbackPeer::replyWith(reply));

    // A relation version of 0 means that the relations are due too, so the reply to this request
    // sets off the second command checked below.
    tags->syncTagList(0, 0);
    settleReplies(1);
    EXPECT_EQ(storedTags(), (std::map<uint64_t, std::string>{{1, "Uno"}, {2, "Two"}}));
    // Dropping tag 3 from the list does not touch its relation (3, 20); relations change only
    // through their own replies and pushes.
    EXPECT_EQ(storedRelations(), (Pairs{{1, 21}, {3, 20}}));
    EXPECT_EQ(versions->listVersions().at(1), 4u);
    EXPECT_EQ(signals.sequence(), (std::vector<std::string>{"TagListUpdated"}));
    std::vector<boost::shared_ptr<Data::TagInfo>> list;
    tags->getTagList(list, false);
    ASSERT_EQ(tagIdsOf(list), (Ids{1, 2}));
    boost::shared_ptr<Data::TagInfo> info;
    ASSERT_TRUE(tags->getTagInfo(1, info, false));
    // The planted count was 4; the record is replaced by one made from the reply and not merged
    // with the old one.
    EXPECT_EQ(info->buddyCount, 0u);  // stored anew
    std::vector<Packet> sent = sentSinceLastLook();
    ASSERT_EQ(commands(sent), (std::vector<unsigned>{kTagListGet, kTagBuddyListGet}));
    EXPECT_EQ(sent[1].body, "");

    // With a relation version the stored one already has, the reply asks nothing more.
    tags->syncTagList(0, 5);
    settleReplies(2);
    EXPECT_EQ(commands(sentSinceLastLook()), (std::vector<unsigned>{kTagListGet}));

    // After a reload the list is the reply's, and tag 3's relation is still stored.
    dropManager();
    // The uid query hands out buddies only, so user 20 has to be in the cache for the surviving
    // relation to be visible.
    users->putUser(20, true);
    makeManager();
    tags->initFromDatabase();
    tags->getTagList(list, false);
    // The vector still holds 1 and 2 from the earlier call, and the query appends the two reloaded
    // tags to them.
    EXPECT_EQ(tagIdsOf(list), (Ids{1, 2, 1, 2}));
    Ids uids;
    tags->getUserIdsWithTag(3, uids);
    EXPECT_EQ(uids, (Ids{20}));
}

TEST_F(TagManagerTest, FailedOrBrokenListRepliesChangeNothing) {
    ZefTest::LogCapture log;
    plantAndLoad({{1, "One", 0}}, {});
    versions->putListVersion(1, 9);
    ZefData::TagListGetReply reply;
    reply.set_tag_list_version(12);
    reply.add_tags()->set_tag_id(2);
    // The failed reply has a well-formed body with a new version and a new tag, so the test would
    // notice if the body were applied despite the code 5.
    peer.replyTo(kTagListGet, ZefTest::LoopbackPeer::replyWith(reply, 5));
    tags->syncTagList(0, 0);
    settleReplies(1);
    EXPECT_TRUE(log.contains("on_tag_get_rep|err=5"));

    ZefTest::LoopbackPeer::Reply broken;
    // Not readable as a protobuf message: each byte says that another one follows, and the data
    // ends before the number does.
    broken.body = "\xff\xff\xff";
    peer.replyTo(kTagListGet, broken);
    peer.replyTo(kTagBuddyListGet, broken);
    tags->syncTagList(0, 0);
    tags->syncTagBuddyList(0);
    // One reply from the failed request above and two broken ones make three in all.
    settleReplies(3);
    EXPECT_TRUE(log.contains("parse_pkt_failed|cmd=305"));
    EXPECT_TRUE(log.contains("parse_pkt_failed|cmd=309"));

    EXPECT_EQ(storedTags(), (std::map<uint64_t, std::string>{{1, "One"}}));
    // Version 12 from the failed reply was not stored, and no entry for key 5 has appeared.
    EXPECT_EQ(versions->listVersions(), (std::map<unsigned, unsigned>{{1, 9}}));
    EXPECT_TRUE(signals.sequence().empty());
    EXPECT_EQ(commands(sentSinceLastLook()), (std::vector<unsigned>{kTagListGet, kTagListGet, kTagBuddyListGet}));
}

TEST_F(TagManagerTest, MalformedRecordsChangeNothingAndAnnounceNoSuccess) {
    plantAndLoad({{1, "One", 0}, {2, "Two", 0}}, {{1, 10}, {2, 11}});
    versions->putListVersion(1, 9);
    versions->putListVersion(5, 9);
    auto tagList = [](const std::vector<std::pair<uint64_t, std::string>>& rows) {
        ZefData::TagListGetReply reply;
        // Version 12 differs from the stored 9, so a reply that is refused only after its version
        // was stored would show.
        reply.set_tag_list_version(12);
        for (const auto& row : rows) {
            auto* tag = reply.add_tags();
            tag->set_tag_id(row.first);
            tag->set_name(row.second);
        }
        return reply;
    };
    auto relationList = [](uint64_t tagId, const Ids& uids) {
        ZefData::TagBuddyListGetReply reply;
        reply.set_relation_list_version(12);
        auto* entry = reply.add_tag_buddies();
        entry->set_tag_id(tagId);
        for (uint64_t uid : uids) entry->add_uids(uid);
        return reply;
    };
    size_t replySeen = 0;
    size_t pushSeen = 0;
    // Sets up the reply, runs the call that asks for it and waits until it has been worked off.
    // The counter lives outside because the watcher's total runs on over all the cases.
    auto viaReply = [&](unsigned command, const google::protobuf::MessageLite& reply,
                        const std::function<void()>& ask) {
        peer.replyTo(command, ZefTest::LoopbackPeer::replyWith(reply));
        ask();
        settleReplies(++replySeen);
    };
    auto viaPush = [&](uint64_t uid, const Ids& added) {
        ZefData::TagBuddyNotifyRequest push;
        auto* update = push.add_updates();
        update->set_uid(uid);
        for (uint64_t tagId : added) update->add_added_tag_ids(tagId);
        ASSERT_TRUE(peer.push(kTagBuddyNotify, push));
        settlePushes(++pushSeen);
    };
    struct Case {
        const char* name;
        std::function<void()> deliver;
        bool failedAdd;  // "TagAdded" with the refusal and no record
    };
    // Several cases mix a good entry with a bad one, for instance tag 1 next to id 0, or uid 10
    // next to uid 0. One bad entry refuses the whole message, and the good part must not be
    // applied either.
    const Case cases[] = {
        {"tag list with id 0",
         [&] { viaReply(kTagListGet, tagList({{1, "One"}, {0, "Zero"}}), [&] { tags->syncTagList(0, 0); }); }, false},
        {"tag list naming a tag twice",
         [&] { viaReply(kTagListGet, tagList({{3, "A"}, {3, "B"}}), [&] { tags->syncTagList(0, 0); }); }, false},
        {"tag list with an oversized name",
         [&] { viaReply(kTagListGet, tagList({{1, std::string(2000, 'x')}}), [&] { tags->syncTagList(0, 0); }); },
         false},
        {"relation list with uid 0",
         [&] { viaReply(kTagBuddyListGet, relationList(1, {10, 0}), [&] { tags->syncTagBuddyList(0); }); }, false},
        {"relation list naming a uid twice",
         [&] { viaReply(kTagBuddyListGet, relationList(2, {12, 12}), [&] { tags->syncTagBuddyList(0); }); }, false},
        {"add reply without tag id",
         [&] { viaReply(kTagAdd, ZefData::TagAddReply(), [&] { ASSERT_TRUE(tags->addTag("Gym")); }); }, true},
        {"push for uid 0", [&] { viaPush(0, {1}); }, false},
        {"push naming a tag twice", [&] { viaPush(12, {2, 2}); }, false},
    };
    // The cases share one manager and one database, so each takes its own snapshot and a change
    // left by one case cannot pass for the start of the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto tagsBefore = storedTags();
        const auto relationsBefore = storedRelations();
        signals.clear();
        // A new capture in each round, so that the count of refusals below belongs to this case
        // alone.
        ZefTest::LogCapture log;

        c.deliver();

        EXPECT_EQ(storedTags(), tagsBefore);
        EXPECT_EQ(storedRelations(), relationsBefore);
        std::vector<boost::shared_ptr<Data::TagInfo>> cached;
        // Looks at the manager's memory as well: a list applied there but not stored would escape
        // the two database checks.
        tags->getTagList(cached, false);
        EXPECT_EQ(cached.size(), tagsBefore.size());
        EXPECT_EQ(versions->listVersions(), (std::map<unsigned, unsigned>{{1, 9}, {5, 9}}));
        EXPECT_EQ(log.count("record_refused|cmd="), 1u);
        // addTag had returned true, so its failure is still announced, with the refusal code and
        // an empty pointer. The other cases stay silent apart from the log line.
        if (c.failedAdd) {
            ASSERT_EQ(signals.sequence(), std::vector<std::string>{"TagAdded"});
            EXPECT_EQ(std::get<0>(signals.calls<TagSig>("TagAdded")[0]), Net::kResultRecordRefused);
            EXPECT_FALSE(std::get<1>(signals.calls<TagSig>("TagAdded")[0]));
        } else {
            EXPECT_TRUE(signals.sequence().empty());
        }
    }
}

TEST_F(TagManagerTest, RelationListReplyReconcilesEachListedTag) {
    // Tag 7 has one user to keep and one to lose, tag 8 has a doubled relation, and tag 6 is not
    // mentioned in the reply at all.
    plantAndLoad({{7, "Seven", 0}}, {{7, 5}, {7, 9}, {8, 3}, {8, 3}, {6, 1}});
    ZefData::TagBuddyListGetReply reply;
    reply.set_relation_list_version(11);
    ZefData::TagBuddyInfo* seven = reply.add_tag_buddies();
    seven->set_tag_id(7);
    for (uint64_t uid : {5, 3}) seven->add_uids(uid);
    ZefData::TagBuddyInfo* eight = reply.add_tag_buddies();
    eight->set_tag_id(8);
    eight->add_uids(3);
    peer.replyTo(kTagBuddyListGet, ZefTest::LoopbackPeer::replyWith(reply));

    tags->syncTagBuddyList(0);
    settleReplies(1);
    // For tag 7 the reply lists 5 and 3: 9 goes, 3 comes, 5 stays. The doubled (8, 3) shrinks to
    // one. Tag 6 keeps its user, because a tag that the reply leaves out is not treated as
    // emptied.
    EXPECT_EQ(storedRelations(), (Pairs{{6, 1}, {7, 3}, {7, 5}, {8, 3}}));
    EXPECT_EQ(versions->listVersions().at(5), 11u);
    // One signal stands for the whole reply; the single additions and removals are not announced.
    EXPECT_EQ(signals.sequence(), (std::vector<std::string>{"TagBuddyRelationsUpdated"}));

    users->putUser(3, true);
    Ids uids;
    tags->getUserIdsWithTag(8, uids);
    EXPECT_EQ(uids, (Ids{3}));
    // The query appends, so without this the 3 found for tag 8 would still be in front.
    uids.clear();
    tags->getUserIdsWithTag(7, uids);
    EXPECT_EQ(uids, (Ids{3}));  // 5 is unknown to the cache: kept, not handed out
}

TEST_F(TagManagerTest, RemoveReplyDeletesTagsAndTheirRelations) {
    plantAndLoad({{4, "Four", 0}, {5, "Five", 0}}, {{4, 1}, {5, 1}, {4, 2}});
    peer.replyTo(kTagRemove, ZefTest::LoopbackPeer::Reply{});
    // The reply has no body: which tags to delete comes from the request. Tag 6 does not exist
    // here but is announced as deleted like tag 4.
    tags->removeTags({4, 6});
    settleReplies(1);
    // Relations are announced before the tags they belong to, so a listener never hears of a
    // relation whose tag was already reported as deleted.
    EXPECT_EQ(signals.sequence(), (std::vector<std::string>{"TagBuddyRelationDeleted", "TagBuddyRelationDeleted",
                                                           "TagDeleted", "TagDeleted"}));
    EXPECT_EQ(relationSignals("TagBuddyRelationDeleted"), (std::vector<Relation>{{0, 4, 1}, {0, 4, 2}}));
    EXPECT_EQ(signals.calls<TagDeletedSig>("TagDeleted"),
              (std::vector<std::tuple<unsigned int, uint64_t>>{{0, 4}, {0, 6}}));
    EXPECT_EQ(storedTags(), (std::map<uint64_t, std::string>{{5, "Five"}}));
    EXPECT_EQ(storedRelations(), (Pairs{{5, 1}}));

    signals.clear();
    peer.replyTo(kTagRemove, ZefTest::LoopbackPeer::Reply{3, "", 0, {}, false});
    tags->removeTags({5});
    settleReplies(2);
    // A failed removal gives one signal with the code 3 and tag id 0, whatever ids were asked for,
    // and nothing is deleted.
    EXPECT_EQ(signals.calls<TagDeletedSig>("TagDeleted"), (std::vector<std::tuple<unsigned int, uint64_t>>{{3, 0}}));
    EXPECT_EQ(signals.sequence().size(), 1u);
    EXPECT_EQ(storedTags().size(), 1u);
}

TEST_F(TagManagerTest, AddAndRenameRepliesStoreTheTag) {
    ZefTest::LogCapture log;
    plantAndLoad({{5, "Work", 0}}, {{5, 1}, {5, 2}});
    // The reply brings only the new id; the name "Gym" is taken from the request it answers. For
    // the rename below both id and name come from the request.
    ZefData::TagAddReply added;
    added.set_tag_id(42);
    peer.replyTo(kTagAdd, ZefTest::LoopbackPeer::replyWith(added));
    peer.replyTo(kTagRename, ZefTest::LoopbackPeer::Reply{});
    ASSERT_TRUE(tags->addTag("Gym"));
    ASSERT_TRUE(tags->renameTag(5, "Office"));
    settleReplies(2);

    const auto addedSignal = signals.calls<TagSig>("TagAdded");
    ASSERT_EQ(addedSignal.size(), 1u);
    EXPECT_EQ(std::get<0>(addedSignal[0]), 0u);
    ASSERT_TRUE(std::get<1>(addedSignal[0]));
    EXPECT_EQ(std::get<1>(addedSignal[0])->id, 42u);
    EXPECT_EQ(std::get<1>(addedSignal[0])->name, "Gym");
    EXPECT_TRUE(log.contains("tag_added|tag=42, name=Gym"));
    const auto updated = signals.calls<TagSig>("TagUpdated");
    ASSERT_EQ(updated.size(), 1u);
    ASSERT_TRUE(std::get<1>(updated[0]));
    EXPECT_EQ(std::get<1>(updated[0])->name, "Office");
    // The signal's record carries the number of relations held, 2, and not the stored count of 0.
    EXPECT_EQ(std::get<1>(updated[0])->buddyCount, 2u);
    EXPECT_TRUE(log.contains("tag_info|id=5, name=Office"));
    EXPECT_EQ(storedTags(), (std::map<uint64_t, std::string>{{5, "Office"}, {42, "Gym"}}));
    EXPECT_TRUE(tags->hasTagName("gym"));

    // Failures: the signal carries the code and no record; nothing is stored.
    signals.clear();
    // The body still holds id 42, so the test would notice a failed add that stored its record
    // anyway.
    peer.replyTo(kTagAdd, ZefTest::LoopbackPeer::replyWith(added, 12));
    peer.replyTo(kTagRename, ZefTest::LoopbackPeer::Reply{13, "", 0, {}, false});
    // The successful add has already written "tag_added|", and the check below wants that text to
    // be absent.
    log.clear();
    ASSERT_TRUE(tags->addTag("Pool"));
    ASSERT_TRUE(tags->renameTag(5, "Desk"));
    settleReplies(4);
    const auto failedAdd = signals.calls<TagSig>("TagAdded");
    ASSERT_EQ(failedAdd.size(), 1u);
    EXPECT_EQ(std::get<0>(failedAdd[0]), 12u);
    EXPECT_FALSE(std::get<1>(failedAdd[0]));
    const auto failedRename = signals.calls<TagSig>("TagUpdated");
    ASSERT_EQ(failedRename.size(), 1u);
    EXPECT_EQ(std::get<0>(failedRename[0]), 13u);
    EXPECT_FALSE(std::get<1>(failedRename[0]));
    EXPECT_TRUE(log.contains("on_tag_add_rep|err=12"));
    EXPECT_TRUE(log.contains("on_tag_rename_rep|err=13"));
    EXPECT_FALSE(log.contains("tag_added|"));
    EXPECT_EQ(storedTags(), (std::map<uint64_t, std::string>{{5, "Office"}, {42, "Gym"}}));
}

TEST_F(TagManagerTest, UpdateRepliesApplyTheRequestsAndAnnounceEachRelation) {
    users->putUser(10, true);
    users->putUser(11, true);
    users->putUser(12, true);
    plantAndLoad({{1, "A", 0}, {2, "B", 0}}, {{1, 10}, {2, 11}});
    peer.replyTo(kTagBuddyUpdate, ZefTest::LoopbackPeer::Reply{});
    peer.replyTo(kTagBuddyUpdateByTag, ZefTest::LoopbackPeer::Reply{});
    tags->addTagsForUser(11, {1});
    // Has to be settled before the next call: updateUsersForTag compares with the relations held,
    // and if (1, 11) were not applied yet, 11 would be sent and announced as added again.
    settleReplies(1);
    // Held are 10 and 11, wanted are 11 and 12.
    tags->updateUsersForTag(1, {11, 12});  // adds 12, removes 10
    settleReplies(2);
    EXPECT_EQ(relationSignals("TagBuddyRelationAdded"), (std::vector<Relation>{{0, 1, 11}, {0, 1, 12}}));
    EXPECT_EQ(relationSignals("TagBuddyRelationDeleted"), (std::vector<Relation>{{0, 1, 10}}));
    EXPECT_EQ(storedRelations(), (Pairs{{1, 11}, {1, 12}, {2, 11}}));

    // A failed reply changes nothing.
    signals.clear();
    peer.replyTo(kTagBuddyUpdate, ZefTest::LoopbackPeer::Reply{8, "", 0, {}, false});
    ZefTest::LogCapture log;
    tags->removeTagsForUser(11, {1, 2});
    settleReplies(3);
    EXPECT_TRUE(log.contains("on_tag_bud_upd_rep|err=8"));
    // Unlike a failed add, rename or removal of tags, a failed update is only logged; no signal
    // reports it.
    EXPECT_TRUE(signals.sequence().empty());
    EXPECT_EQ(storedRelations(), (Pairs{{1, 11}, {1, 12}, {2, 11}}));
}

TEST_F(TagManagerTest, PushNamingAnUnknownTagAsksForTheList) {
    plantAndLoad({{1, "A", 0}}, {});
    versions->putListVersion(1, 30);
    versions->putListVersion(5, 6);
    // The list reply names tag 8; the 305 must carry the stored relation version 6, or the reply
    // would ask for the relations too.
    ZefData::TagListGetReply reply;
    reply.add_tags()->set_tag_id(8);
    peer.replyTo(kTagListGet, ZefTest::LoopbackPeer::replyWith(reply));
    ZefData::TagBuddyNotifyRequest push;
    ZefData::TagBuddyUpdateInfo* info = push.add_updates();
    info->set_uid(3);
    info->add_added_tag_ids(8);
    info->add_removed_tag_ids(1);  // not stored: announced all the same
    // The 4 given here comes out as the first argument of the relation signals checked below.
    ASSERT_TRUE(peer.push(kTagBuddyNotify, push.SerializeAsString(), 4));
    settlePushes(1);
    // This reply is to a request that the test did not make: the manager sends it by itself after
    // the push, even though a list version of 30 is stored.
    settleReplies(1);

    EXPECT_EQ(signals.sequence(), (std::vector<std::string>{"TagBuddyRelationAdded", "TagBuddyRelationDeleted",
                                                           "TagListUpdated"}));
    EXPECT_EQ(relationSignals("TagBuddyRelationAdded"), (std::vector<Relation>{{4, 8, 3}}));
    EXPECT_EQ(relationSignals("TagBuddyRelationDeleted"), (std::vector<Relation>{{4, 1, 3}}));
    // The relation is stored at once, before tag 8 is known, and is not lost when the list
    // arrives.
    EXPECT_EQ(storedRelations(), (Pairs{{8, 3}}));
    // Only the list was asked for: the request carried 6, the stored version is 6, so its reply
    // found the relations up to date.
    EXPECT_EQ(commands(sentSinceLastLook()), (std::vector<unsigned>{kTagListGet}));

    // Once it is known, a push for it asks nothing.
    ASSERT_TRUE(peer.push(kTagBuddyNotify, push.SerializeAsString()));
    ASSERT_TRUE(peer.push(kTagBuddyNotify, std::string("\xff\xff", 2)));  // dropped
    settlePushes(3);
    // Tag 1 left the list with the reply above, but the push only removes it, and a removal of an
    // unknown tag does not ask for the list.
    EXPECT_TRUE(sentSinceLastLook().empty());
    EXPECT_EQ(storedRelations(), (Pairs{{8, 3}}));
}

TEST_F(TagManagerTest, RelayedRepliesActAsTheOwnReplies) {
    // Wraps a request and its reply into one push, the way an action of the user's other client
    // arrives. The command in the inner header tells which pair of messages the two bodies are.
    auto relay = [this](unsigned command, const google::protobuf::MessageLite& request,
                        const google::protobuf::MessageLite& reply) {
        ZefData::RequestSyncRequest sync;
        sync.mutable_reply_header()->set_cmd(command);
        sync.set_request_body(request.SerializeAsString());
        sync.set_reply_body(reply.SerializeAsString());
        ASSERT_TRUE(peer.push(kRequestSync, sync));
    };
    ZefData::TagAddRequest add;
    add.set_name("Gym");
    ZefData::TagAddReply added;
    added.set_tag_id(9);
    relay(kTagAdd, add, added);
    ZefData::TagRenameRequest rename;
    rename.set_tag_id(77);  // not known here: created
    rename.set_name("Pool");
    relay(kTagRename, rename, ZefData::EmptyPacket());
    ZefData::TagBuddyUpdateByTagRequest byTag;
    byTag.set_tag_id(9);
    byTag.add_added_uids(4);
    relay(kTagBuddyUpdateByTag, byTag, ZefData::EmptyPacket());
    settlePushes(3);

    // The names come from the relayed requests, as they do for the client's own replies. Tag 77
    // did not exist, and the rename created it.
    EXPECT_EQ(storedTags(), (std::map<uint64_t, std::string>{{9, "Gym"}, {77, "Pool"}}));
    EXPECT_EQ(storedRelations(), (Pairs{{9, 4}}));
    EXPECT_EQ(signals.sequence(),
              (std::vector<std::string>{"TagAdded", "TagUpdated", "TagBuddyRelationAdded"}));
    const auto updated = signals.calls<TagSig>("TagUpdated");
    ASSERT_TRUE(std::get<1>(updated[0]));
    EXPECT_EQ(std::get<1>(updated[0])->buddyCount, 0u);
    // Relayed changes are applied here and not sent back to the server.
    EXPECT_TRUE(sentSinceLastLook().empty());
}

// The same relation reaches this client relayed (the request of its other client) and pushed:
// it is held once, so the one removal that follows leaves nothing behind.
TEST_F(TagManagerTest, ARelationArrivingTwiceIsHeldOnce) {
    plantAndLoad({{1, "A", 0}}, {});
    ZefData::TagBuddyUpdateRequest theirs;
    ZefData::TagBuddyUpdateInfo* added = theirs.add_updates();
    added->set_uid(3);
    added->add_added_tag_ids(1);
    ZefData::RequestSyncRequest sync;
    sync.mutable_reply_header()->set_cmd(kTagBuddyUpdate);
    sync.set_request_body(theirs.SerializeAsString());
    sync.set_reply_body(ZefData::EmptyPacket().SerializeAsString());
    ASSERT_TRUE(peer.push(kRequestSync, sync));
    ZefData::TagBuddyNotifyRequest push;
    *push.add_updates() = *added;
    ASSERT_TRUE(peer.push(kTagBuddyNotify, push.SerializeAsString()));
    settlePushes(2);
    // Repeats are kept by the helper, so a relation stored twice would appear as two pairs.
    EXPECT_EQ(storedRelations(), (Pairs{{1, 3}}));
    std::vector<boost::shared_ptr<Data::TagInfo>> list;
    tags->getTagList(list, true);
    ASSERT_EQ(list.size(), 1u);
    // Counts the relations in memory, where repeats count too; 1 shows that the second arrival
    // added nothing there either.
    EXPECT_EQ(list[0]->buddyCount, 1u);

    ZefData::TagBuddyNotifyRequest removal;
    ZefData::TagBuddyUpdateInfo* removed = removal.add_updates();
    removed->set_uid(3);
    removed->add_removed_tag_ids(1);
    ASSERT_TRUE(peer.push(kTagBuddyNotify, removal.SerializeAsString()));
    settlePushes(3);
    EXPECT_FALSE(tags->doesUserHaveTag(3, 1));
    EXPECT_TRUE(storedRelations().empty());
}

// --- Buddy removal ------------------------------------------------------------------------------

TEST_F(TagManagerTest, BuddyRemovalDropsTheUsersRelationsLocally) {
    plantAndLoad({{1, "A", 0}, {2, "B", 0}}, {{1, 3}, {2, 3}, {1, 4}, {2, 5}});
    auto blacklist = SingletonT<Framework::SignalManager2>::getInstance()->createSignal<void(uint64_t)>(
        NamedSignals::kUserAddedToBlackList);

    // The first argument is a result code: with 1 the relations stay, while 115 further down works
    // like 0.
    emitNamedSignal<NamedSignals::BuddyDeleted>(1u, uint64_t{3});
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_TRUE(signals.sequence().empty());
    emitNamedSignal<NamedSignals::BuddyDeleted>(115u, uint64_t{3});
    // Emitted on the logic thread this time, the other emits come from the test thread; the
    // removal must work from both.
    onLogicThread([] { emitNamedSignal<NamedSignals::BuddyDeleted>(0u, uint64_t{4}); });
    ASSERT_TRUE(ZefTest::drainLogicThread());
    // User 3 has a relation with tags 1 and 2 and user 4 with tag 1, which makes three signals,
    // all with code 0 even where the buddy signal carried 115.
    EXPECT_EQ(relationSignals("TagBuddyRelationDeleted"), (std::vector<Relation>{{0, 1, 3}, {0, 2, 3}, {0, 1, 4}}));
    EXPECT_EQ(storedRelations(), (Pairs{{2, 5}}));

    // Being put on the blacklist has the same effect as being removed: (2, 5) goes and brings the
    // total to 4, since the recorder was not cleared in between.
    blacklist->emit(5);
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_EQ(relationSignals("TagBuddyRelationDeleted").size(), 4u);
    EXPECT_TRUE(storedRelations().empty());
    EXPECT_EQ(storedTags().size(), 2u);
    // Relations are dropped locally without a request to the server, and the tags themselves stay.
    EXPECT_TRUE(sentSinceLastLook().empty());
}

// --- Locks ----------------------------------------------------------------------------------------

// The cache emits "BuddyDeleted" under its own lock, which its isBuddy takes too; queries on
// another thread at the same time must not hold the relation mutex while they ask the cache.
TEST_F(TagManagerTest, QueriesAndBuddyRemovalUnderTheCacheLockBothFinish) {
    // With one buddy and one known non-buddy among the users of tag 1, the queries run through
    // both the answer and the path that sends a removal request.
    users->putUser(10, true);
    users->putUser(11, false);
    Pairs relations;
    // The reader works on tag 1 with uids 10 to 39 and the removals on tag 2 with uids 100 to 399,
    // so the two sides share locks but not relations.
    for (uint64_t uid = 10; uid < 40; ++uid) relations.push_back({1, uid});
    for (uint64_t uid = 100; uid < 400; ++uid) relations.push_back({2, uid});
    plantAndLoad({{1, "A", 0}, {2, "B", 0}}, relations);

    // Must not exceed the number of uids planted for tag 2, which is 300: each round removes one
    // of them, and the final check expects one signal for each round.
    constexpr int kRounds = 300;
    auto queriesDone = std::make_shared<ZefTest::Event>();
    auto removalsDone = std::make_shared<ZefTest::Event>();
    std::thread reader([this, queriesDone] {
        for (int i = 0; i < kRounds; ++i) {
            Ids uids;
            tags->getUserIdsWithTag(1, uids);
            std::vector<boost::shared_ptr<Data::UserInfo>> buddies;
            tags->getBuddiesWithTag(1, buddies);
            std::vector<boost::shared_ptr<Data::TagInfo>> ofUser;
            tags->getTagsOfUser(10, ofUser);
            tags->doesTagHaveUser(1, 10);
        }
        queriesDone->set();
    });
    auto handle = ZefTaskManager::TaskPool::getInstance()->Run(
        {[this, removalsDone] {
             for (uint64_t uid = 100; uid < 100 + kRounds; ++uid) {
                 // Held during the emit, so the order on this side is cache lock first, then the
                 // manager's relation mutex. A query that held the relation mutex while asking the
                 // cache would take them the other way round, and each thread could end up waiting
                 // for the other.
                 std::lock_guard<std::mutex> lock(users->cacheMutex);
                 emitNamedSignal<NamedSignals::BuddyDeleted>(0u, uid);
             }
             removalsDone->set();
         },
         "TagManagerTest::removals"},
        true, ZEF_THREADNAME_COMMON_LOGIC);
    // The waits have a limit so that a deadlock ends as a reported failure; a plain join would
    // hang the test run.
    if (!queriesDone->wait(60s) || !removalsDone->wait(60s)) {
        ADD_FAILURE() << "deadlock between the queries and the buddy removal";
        std::abort();  // the stuck threads cannot be joined
    }
    reader.join();
    // Each removed user had exactly one relation, (2, uid), so 300 removals give 300 signals.
    EXPECT_EQ(relationSignals("TagBuddyRelationDeleted").size(), static_cast<size_t>(kRounds));
}

// Signals go out after the mutexes are released, so a handler may ask the manager again.
TEST_F(TagManagerTest, ASignalHandlerMayCallTheQueries) {
    users->putUser(3, true);
    plantAndLoad({{1, "A", 0}, {2, "B", 0}}, {{1, 3}, {2, 3}});
    // Shared with the handler by value, so the recorder exists for as long as the connection does.
    auto seen = std::make_shared<ZefTest::EventRecorder<std::vector<uint64_t>>>();
    nsNamedSigslot::ObjectContainer<nsNamedSigslot::ObjectBase> connections;
    connections.add(SingletonT<Framework::SignalManager2>::getInstance()->connect<RelationSig>(
        "TagBuddyRelationDeleted",
        [this, seen](unsigned int, uint64_t, uint64_t uid) {
            std::vector<boost::shared_ptr<Data::TagInfo>> ofUser;
            // Asks the manager from inside its own signal. If the signal went out with a mutex
            // held that this query needs, the call would not return and the wait below would run
            // into its limit.
            tags->getTagsOfUser(uid, ofUser);
            std::vector<uint64_t> tagIds;
            for (const auto& tag : ofUser) tagIds.push_back(tag->id);
            seen->add(tagIds);
        },
        "TagManagerTest::onRelationDeleted"));

    ZefData::TagBuddyNotifyRequest push;
    ZefData::TagBuddyUpdateInfo* info = push.add_updates();
    info->set_uid(3);
    info->add_removed_tag_ids(1);
    ASSERT_TRUE(peer.push(kTagBuddyNotify, push.SerializeAsString()));
    ASSERT_TRUE(seen->waitFor(1, 30s)) << "the handler did not return";
    // The handler already sees the new state: the relation with tag 1 is gone before its signal
    // goes out, and tag 2 is left.
    EXPECT_EQ(seen->items()[0], (std::vector<uint64_t>{2}));

    peer.replyTo(kTagRemove, ZefTest::LoopbackPeer::Reply{});
    // Removing a tag announces its relations through the same signal; by then user 3 has no tags
    // left, so the second entry is empty.
    tags->removeTags({2});
    ASSERT_TRUE(seen->waitFor(2, 30s)) << "the handler did not return";
    EXPECT_TRUE(seen->items()[1].empty());
    // Disconnects while the manager still exists, because the handler uses it through the captured
    // fixture.
    connections.release();
}

}  // namespace
