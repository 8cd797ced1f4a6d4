/*
 * Checks how a discussion manager loads, changes and reads its cache, and what of that reaches the
 * database. Tests write rows first, let a manager load them on the logic thread, change something
 * and then compare the cache with the stored rows. The list versions live in a fake version
 * manager, and a signal recorder keeps the order in which the load is announced. Tests that need
 * no database plant discussions straight into a manager.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Manager/account/IVersionControlManager.h"
#include "host/database/DatabaseManager.h"
#include "runtime/ObjectGetters.h"
#include "runtime/signal/NamedSignals.h"
#include "tests/Manager/social/DiscussionTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ManagerFakes.h"
#include "tests/support/RawSqlite.h"
#include "tests/support/SignalRecorder.h"
#include "tests/support/TestHost.h"

namespace {

using ZefTest::discussion;
using ZefTest::onLogicThread;
using Ids = std::vector<uint64_t>;
using Uids = std::set<uint64_t>;

// Takes a copy and sorts it, for lists whose order is not part of what a test checks.
Ids sorted(Ids ids) {
    std::sort(ids.begin(), ids.end());
    return ids;
}

// Duplicates are kept, so a discussion listed twice fails the comparison.
Ids idsOf(const std::vector<boost::shared_ptr<Data::DiscussionInfo>>& infos) {
    Ids ids;
    for (const auto& info : infos) ids.push_back(info->id);
    return sorted(ids);
}

class DiscussionStoreTest : public ::testing::Test {
protected:
    // Recording starts before a test creates its manager, so the signals of the first load are
    // caught.
    void SetUp() override {
        routerHandle_ = ZefTest::registerFake<ZefTest::NetworkRouterManagerFake>(journal_);
        versionHandle_ = ZefTest::registerFake<ZefTest::VersionControlManagerFake>(journal_, "", &versions_);
        // Held, so that every look-up finds the same fake and its records.
        versionHolder_ = getVersionControlManager();
        recorder_.record<void(std::vector<uint64_t>)>("DiscussionListUpdated");
        recorder_.record<void()>("DiscussionManagerReady");
    }

    std::shared_ptr<Database::DatabaseManager> db() { return host_.host().databaseManager(); }
    ZefTest::VersionControlManagerFake& versions() { return *versions_.at(0); }
    // Writes the record, its members and, if not 0, its local value. The last goes in by SQL
    // because saving a record does not store it. A failed ASSERT leaves this helper but not the
    // calling test.
    void store(const Data::DiscussionInfo& info, uint32_t localValue = 0) {
        ASSERT_TRUE(db()->saveDiscussionInfo(info));
        for (uint64_t uid : info.members) ASSERT_TRUE(db()->addDiscussionMember(uid, info.id));
        if (localValue != 0) {
            std::string error;
            // Runs after the save, since an UPDATE on a row that is not there would change nothing
            // and still succeed.
            ASSERT_TRUE(ZefTest::execRawSql(host_.dataDir() + "/zefdatabase.db",
                                            "UPDATE discussions SET local_value = " + std::to_string(localValue) +
                                                " WHERE id = " + std::to_string(info.id),
                                            &error))
                << error;
        }
    }
    // The stored form of one discussion: (record, members), or false when there is no row.
    bool stored(uint64_t id, Data::DiscussionInfo& out) {
        // Reads the database and not the manager's cache, so it shows what was really saved. The
        // members come from a second query, and out is left untouched when there is no row.
        std::vector<Data::DiscussionInfo> all;
        db()->getDiscussionList(all);
        for (Data::DiscussionInfo& info : all) {
            if (info.id != id) continue;
            out = info;
            db()->getDiscussionMembers(id, out.members);
            return true;
        }
        return false;
    }

    NamedSignalHolder signals_ = createNamedSignals();
    ZefTest::TestHost host_;
    ZefTest::Journal journal_;
    std::vector<ZefTest::VersionControlManagerFake*> versions_;
    std::shared_ptr<void> routerHandle_, versionHandle_;
    std::shared_ptr<ZefCore::IVersionControlManager> versionHolder_;
    ZefTest::SignalRecorder recorder_;
};

// Two live discussions and a deleted one are loaded. The deleted one is cached in full but left
// out of the announced ids.
TEST_F(DiscussionStoreTest, LoadCachesEveryStoredDiscussionAndAnnouncesTheLiveOnes) {
    store(discussion(11, 1, "alpha", 10, 3, {1, 2, 3}), 77);
    store(discussion(12, 2, "beta", 10, 4, {1, 5}));
    store(discussion(13, 1, "gone", 10, 5, {1, 9}, true), 5);

    ZefTest::TestableDiscussionManager manager;
    EXPECT_FALSE(manager.isReady());
    onLogicThread([&] { manager.initFromDatabase(); });

    EXPECT_TRUE(manager.isReady());
    // The list is announced before the manager reports ready, so a listener of the second signal
    // has already been told the ids.
    EXPECT_EQ(recorder_.sequence(), (std::vector<std::string>{"DiscussionListUpdated", "DiscussionManagerReady"}));
    auto updated = recorder_.calls<void(std::vector<uint64_t>)>("DiscussionListUpdated");
    ASSERT_EQ(updated.size(), 1u);
    EXPECT_EQ(sorted(std::get<0>(updated[0])), (Ids{11, 12}));

    std::vector<boost::shared_ptr<Data::DiscussionInfo>> live, deleted, all;
    manager.getDiscussionList(live);
    manager.getDeletedDiscussionList(deleted);
    manager.getAllDiscussionList(all);
    EXPECT_EQ(idsOf(live), (Ids{11, 12}));
    EXPECT_EQ(idsOf(deleted), (Ids{13}));
    EXPECT_EQ(idsOf(all), (Ids{11, 12, 13}));

    boost::shared_ptr<Data::DiscussionInfo> info;
    ASSERT_TRUE(manager.getDiscussionInfo(11, info));
    EXPECT_EQ(info->members, (Uids{1, 2, 3}));
    EXPECT_EQ(info->localValue, 77u);
    EXPECT_EQ(info->name, "alpha");
    // A deleted discussion can still be looked up, with the members and local value it was stored
    // with.
    ASSERT_TRUE(manager.getDiscussionInfo(13, info));
    EXPECT_TRUE(info->deleted);
    EXPECT_EQ(info->members, (Uids{1, 9}));
    EXPECT_EQ(info->localValue, 5u);
    EXPECT_TRUE(manager.isDiscussionDeleted(13));
    EXPECT_FALSE(manager.isDiscussionListSynced());  // no synchronisation yet
}

// Without a live discussion there is no list to announce, so the update signal is left out instead
// of being sent with an empty list.
TEST_F(DiscussionStoreTest, EmptyOrAllDeletedDatabaseGivesOnlyReady) {
    for (bool withDeleted : {false, true}) {
        SCOPED_TRACE(withDeleted);
        // A new recorder for each pass, because the fixture's own would still hold the signals of
        // the first.
        ZefTest::SignalRecorder recorder;
        recorder.record<void(std::vector<uint64_t>)>("DiscussionListUpdated");
        recorder.record<void()>("DiscussionManagerReady");
        if (withDeleted) store(discussion(21, 1, "old", 10, 1, {}, true));
        ZefTest::TestableDiscussionManager manager;
        onLogicThread([&] { manager.initFromDatabase(); });
        EXPECT_EQ(recorder.sequence(), (std::vector<std::string>{"DiscussionManagerReady"}));
        EXPECT_TRUE(manager.isReady());
    }
}

// (cached version vs record) x (cached deleted): applied or skipped; members united; the local
// value kept; one save.
TEST_F(DiscussionStoreTest, UpdateAppliesNewerOrRevivesDeletedAndKeepsTheLocalValue) {
    struct Case {
        uint32_t cachedVersion;
        bool cachedDeleted;
        bool applied;
    };
    // The incoming record always has version 5. Against a live discussion it must be newer, so
    // cached 4 is replaced while 5 and 6 stay. Against a deleted one it is applied whatever the
    // version, even over 6.
    const Case cases[] = {{4, false, true}, {5, false, false}, {6, false, false},
                          {4, true, true},  {5, true, true},   {6, true, true}};
    uint64_t id = 100;
    for (const Case& c : cases) {
        // Rows of earlier cases stay in the database and are loaded again, so each case needs an
        // id of its own.
        ++id;
        SCOPED_TRACE(testing::Message() << "cached " << c.cachedVersion << " deleted " << c.cachedDeleted);
        store(discussion(id, 1, "old name", 10, c.cachedVersion, {1, 2}, c.cachedDeleted), 42);
        ZefTest::TestableDiscussionManager manager;
        onLogicThread([&] { manager.initFromDatabase(); });

        // Differs from the stored record in owner, name, limit and members, so a field that was
        // not carried over shows up.
        Data::DiscussionInfo server = discussion(id, 3, "new name", 20, 5, {2, 7});
        boost::shared_ptr<Data::DiscussionInfo> result;
        onLogicThread([&] { result = manager.update(server); });

        boost::shared_ptr<Data::DiscussionInfo> cached;
        ASSERT_TRUE(manager.getDiscussionInfo(id, cached));
        Data::DiscussionInfo row;
        ASSERT_TRUE(stored(id, row));
        if (!c.applied) {
            // A skipped update returns an empty pointer, which is how a caller tells it from an
            // applied one.
            EXPECT_FALSE(result);
            EXPECT_EQ(cached->name, "old name");
            EXPECT_EQ(row.name, "old name");
            continue;
        }
        ASSERT_TRUE(result);
        EXPECT_EQ(result->name, "new name");
        EXPECT_EQ(cached->owner, 3u);
        EXPECT_EQ(cached->memberLimit, 20u);
        // In the last case this lowers the cached version from 6 to 5: reviving takes the server's
        // version as it is.
        EXPECT_EQ(cached->infoVersion, 5u);
        EXPECT_FALSE(cached->deleted);
        // The union of the cached {1, 2} and the incoming {2, 7}. Member 1 stays although the new
        // record does not name it.
        EXPECT_EQ(cached->members, (Uids{1, 2, 7}));
        EXPECT_EQ(cached->localValue, 42u);
        EXPECT_EQ(result->localValue, 42u);
        // Saved: the row carries the new record and is no longer deleted.
        EXPECT_EQ(row.name, "new name");
        EXPECT_EQ(row.infoVersion, 5u);
        EXPECT_FALSE(row.deleted);
    }
    // An id that is not cached changes nothing.
    ZefTest::TestableDiscussionManager manager;
    boost::shared_ptr<Data::DiscussionInfo> result;
    // This manager has loaded nothing, so 999 is unknown. update() does not create a discussion;
    // create() does that.
    onLogicThread([&] { result = manager.update(discussion(999, 1, "x", 1, 9, {})); });
    EXPECT_FALSE(result);
    EXPECT_FALSE(manager.hasDiscussion(999));
}

TEST_F(DiscussionStoreTest, LocalValueSurvivesANewerRecordButIsNeverStored) {
    store(discussion(31, 1, "room", 10, 1, {1, 2}));
    ZefTest::TestableDiscussionManager manager;
    onLogicThread([&] { manager.initFromDatabase(); });
    EXPECT_TRUE(manager.setDiscussionLocalValue(31, 0xFFFFFFFFu));
    // Discussion 32 is not cached, so there is nothing to set the value on and the call reports
    // it.
    EXPECT_FALSE(manager.setDiscussionLocalValue(32, 1));
    onLogicThread([&] { EXPECT_TRUE(manager.update(discussion(31, 1, "room 2", 10, 2, {}))); });
    boost::shared_ptr<Data::DiscussionInfo> info;
    ASSERT_TRUE(manager.getDiscussionInfo(31, info));
    // The largest 32-bit value has to come back whole, not cut short or turned negative.
    EXPECT_EQ(info->localValue, 0xFFFFFFFFull);
    // Starts at 1 so that a read which leaves it alone cannot pass for a stored 0.
    uint32_t storedValue = 1;
    ASSERT_TRUE(db()->getDiscussionLocalValue(31, storedValue));
    EXPECT_EQ(storedValue, 0u);
}

TEST_F(DiscussionStoreTest, CreateStoresRecordMembersAndAMemberListVersion) {
    ZefTest::TestableDiscussionManager manager;
    boost::shared_ptr<Data::DiscussionInfo> made;
    onLogicThread([&] { made = manager.create(discussion(41, 1, "new", 10, 1, {1, 4, 6})); });
    ASSERT_TRUE(made);
    EXPECT_EQ(made->members, (Uids{1, 4, 6}));
    EXPECT_TRUE(manager.hasDiscussion(41));
    Data::DiscussionInfo row;
    ASSERT_TRUE(stored(41, row));
    EXPECT_EQ(row.members, (Uids{1, 4, 6}));
    Data::ListVersionInfo version;
    ASSERT_TRUE(versions().hasRecord(3, 41, &version));
    // A new discussion starts its member list at version 0, so a later version from the server
    // counts as higher.
    EXPECT_EQ(version.firstCounter, 0u);
    EXPECT_EQ(version.id, 41u);
    EXPECT_EQ(version.kind, 3);
}

// Members start as {1, 2}. Adding 2, 3, 3 and 4 gives {1, 2, 3, 4}, and removing 1 and 8 leaves
// {2, 3, 4}; uids that are already there, repeated or absent do no harm.
TEST_F(DiscussionStoreTest, MemberHelpersSkipUidsThatChangeNothing) {
    store(discussion(51, 1, "room", 10, 1, {1, 2}));
    ZefTest::TestableDiscussionManager manager;
    onLogicThread([&] { manager.initFromDatabase(); });
    ZefTest::LogCapture log;
    onLogicThread([&] {
        manager.addMembers(51, {2, 3, 3, 4});
        manager.removeMembers(51, {1, 8});
    });
    Uids members;
    ASSERT_TRUE(manager.getDiscussionMembers(51, members));
    EXPECT_EQ(members, (Uids{2, 3, 4}));
    Data::DiscussionInfo row;
    ASSERT_TRUE(stored(51, row));
    EXPECT_EQ(row.members, (Uids{2, 3, 4}));
    EXPECT_TRUE(log.contains("add_members|id=51, osz=4, nsz=4"));
    // delz counts the uids passed in, including 8, which was not a member, so it is 2 although one
    // member went.
    EXPECT_TRUE(log.contains("delete_member|id=51, osz=4, delz=2"));
}

TEST_F(DiscussionStoreTest, DeleteLeavesARowThatReloadsAsDeletedWithoutMembers) {
    store(discussion(61, 1, "room", 10, 1, {1, 2}));
    // Planted so that the removal has a member-list version to erase.
    versions().plantRecord(Data::ListVersionInfo(61, 3, 9, 0, 0));
    {
        // The first manager is destroyed at the end of this block, so what the second one knows
        // can come from the database alone.
        ZefTest::TestableDiscussionManager manager;
        onLogicThread([&] { manager.initFromDatabase(); });
        onLogicThread([&] { manager.remove(61); });
        EXPECT_TRUE(manager.isDiscussionDeleted(61));
        // Removal marks the cached entry and keeps it, so the id can still be looked up and later
        // revived by an update.
        EXPECT_TRUE(manager.hasDiscussion(61));
        EXPECT_FALSE(versions().hasRecord(3, 61));
    }
    ZefTest::TestableDiscussionManager reloaded;
    onLogicThread([&] { reloaded.initFromDatabase(); });
    boost::shared_ptr<Data::DiscussionInfo> info;
    ASSERT_TRUE(reloaded.getDiscussionInfo(61, info));
    EXPECT_TRUE(info->deleted);
    EXPECT_TRUE(info->members.empty());
}

TEST_F(DiscussionStoreTest, InvalidDiscussionsLeaveCacheAndDatabase) {
    store(discussion(71, 1, "a", 10, 1, {1, 2}));
    store(discussion(72, 1, "b", 10, 1, {1, 2}));
    ZefTest::TestableDiscussionManager manager;
    onLogicThread([&] { manager.initFromDatabase(); });
    ZefTest::LogCapture log;
    // Unlike remove(), this drops the entry and its row altogether. 73 is not known and is passed
    // over without a log line, which is why one line is expected.
    onLogicThread([&] { manager.removeInvalid({71, 73}); });
    EXPECT_FALSE(manager.hasDiscussion(71));
    EXPECT_TRUE(manager.hasDiscussion(72));
    Data::DiscussionInfo row;
    EXPECT_FALSE(stored(71, row));
    EXPECT_TRUE(stored(72, row));
    EXPECT_EQ(log.count("delete_invalid_disscussion|id="), 1u);
}

TEST_F(DiscussionStoreTest, MemberListVersionIsNeverLowered) {
    ZefTest::TestableDiscussionManager manager;
    Data::ListVersionInfo version;
    // There is no record yet, so raising creates one with counter 5.
    onLogicThread([&] { manager.raiseVersion(81, true, 5); });
    ASSERT_TRUE(versions().hasRecord(3, 81, &version));
    EXPECT_EQ(version.firstCounter, 5u);
    onLogicThread([&] { manager.raiseVersion(81, true, 3); });
    // With false as the second argument the call changes nothing, although 9 is higher than the
    // stored 5.
    onLogicThread([&] { manager.raiseVersion(81, false, 9); });
    ASSERT_TRUE(versions().hasRecord(3, 81, &version));
    EXPECT_EQ(version.firstCounter, 5u);
    onLogicThread([&] { manager.raiseVersion(81, true, 6); });
    ASSERT_TRUE(versions().hasRecord(3, 81, &version));
    EXPECT_EQ(version.firstCounter, 6u);
}

// Discussion 2 is deleted and has members in common with the others, so each read shows whether it
// counts deleted ones.
TEST_F(DiscussionStoreTest, Reads) {
    ZefTest::TestableDiscussionManager manager;
    manager.plant(discussion(1, 1, "xxABCxx", 10, 1, {1, 2, 3}));
    manager.plant(discussion(2, 1, "abc but gone", 10, 1, {1, 2}, true));
    manager.plant(discussion(3, 1, "other", 10, 1, {1}));
    // Split so that 'b' and 'c', being hex digits, are not taken into the \x84 escape.
    manager.plant(discussion(4, 1, "\xC3\x84" "bc", 10, 1, {1, 2, 3, 4}));

    std::vector<boost::shared_ptr<Data::DiscussionInfo>> found;
    // Matches inside the name and without regard to ASCII case. Discussion 2 has the text as well
    // but is deleted.
    EXPECT_TRUE(manager.searchDiscussions("abc", found));
    EXPECT_EQ(idsOf(found), (Ids{1}));
    found.clear();
    // An empty text is found in any name, so the result is the live discussions.
    EXPECT_TRUE(manager.searchDiscussions("", found));
    EXPECT_EQ(idsOf(found), (Ids{1, 3, 4}));
    found.clear();
    EXPECT_FALSE(manager.searchDiscussions("zzz", found));
    // Only ASCII letters fold: the UTF-8 letter is matched byte for byte.
    found.clear();
    EXPECT_TRUE(manager.searchDiscussions("\xC3\x84" "BC", found));
    EXPECT_EQ(idsOf(found), (Ids{4}));

    boost::shared_ptr<Data::DiscussionInfo> out;
    // The member sets must be equal: discussion 4 has 1, 2 and 3 too, but also 4, so it does not
    // match.
    EXPECT_TRUE(manager.findDiscussionByMembers({1, 2, 3}, out));
    EXPECT_EQ(out->id, 1u);
    out.reset();
    EXPECT_FALSE(manager.findDiscussionByMembers({1, 2}, out));  // only the deleted one has it
    EXPECT_FALSE(manager.findDiscussionByMembers({1, 2, 3, 4, 5}, out));
    EXPECT_FALSE(out);

    EXPECT_TRUE(manager.isOnePersonDiscussion(3));
    EXPECT_FALSE(manager.isOnePersonDiscussion(1));
    EXPECT_FALSE(manager.isOnePersonDiscussion(99));
    EXPECT_TRUE(manager.isMemberOfDiscussion(1, 3));
    EXPECT_FALSE(manager.isMemberOfDiscussion(3, 3));
    // The set already holds 77 and must keep it, since the call adds to what it is given.
    // Discussion 2 is in the result although it is deleted.
    std::set<uint64_t> ids{77};
    manager.getDiscussionIdsOfMember(2, ids);
    EXPECT_EQ(ids, (std::set<uint64_t>{1, 2, 4, 77}));
    std::string name = "kept";
    // When the id is not cached, the caller's string keeps its old value.
    EXPECT_FALSE(manager.getDiscussionName(99, name));
    EXPECT_EQ(name, "kept");
    unsigned limit = 0;
    EXPECT_TRUE(manager.getDiscussionMemberLimit(3, limit));
    EXPECT_EQ(limit, 10u);
    EXPECT_TRUE(manager.isDiscussionUnavailable(2));
    // A discussion is unavailable when it is deleted and also when it is not cached at all.
    EXPECT_TRUE(manager.isDiscussionUnavailable(99));
    EXPECT_FALSE(manager.isDiscussionUnavailable(1));
    // Copies: changing one changes nothing in the cache.
    ASSERT_TRUE(manager.getDiscussionInfo(1, out));
    out->members.clear();
    EXPECT_TRUE(manager.isMemberOfDiscussion(1, 1));
}

// The two ways of taking over a record differ in the members: merging keeps the old ones,
// assignment replaces them.
TEST(DiscussionInfoRecord, MergeUnitesMembersWhileCopyAssignmentCopies) {
    Data::DiscussionInfo target = discussion(1, 1, "a", 5, 1, {1, 2});
    target.localValue = 9;
    Data::DiscussionInfo source = discussion(1, 2, "b", 6, 2, {3});
    target.mergeFrom(source);
    EXPECT_EQ(target.members, (Uids{1, 2, 3}));
    EXPECT_EQ(target.name, "b");
    EXPECT_EQ(target.owner, 2u);
    // Merging takes over the source's local value, here the default 0, so code that wants to keep
    // the old one has to put it back itself.
    EXPECT_EQ(target.localValue, 0u);
    target = source;
    EXPECT_EQ(target.members, (Uids{3}));
}

}  // namespace
