/*
 * Drives the database manager's discussion and tag operations against a real SQLite file and
 * checks what is still there after it is closed and opened again. The tests write records, members
 * and relations, call the fixture's reopen(), then read back through the list and lookup methods.
 * Those reads add to the container they are given, so several containers start with an entry of
 * the caller's that must survive, and a test that reuses a filled one clears it first. A
 * discussion's record, members and local value are treated as separate state, and so are tags and
 * their relations.
 */
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "tests/host/database/DatabaseTestSupport.h"
#include "tests/support/RawSqlite.h"

namespace {

class DatabaseGroupTest : public ZefTest::DatabaseFixture {};

// The numbers stress the column types: the owner counts down from the top of the unsigned 64-bit
// range (id 100 gives 2^64 - 101), and flags has its highest bit set.
Data::DiscussionInfo discussion(uint64_t id, const std::string& name) {
    Data::DiscussionInfo info;
    info.id = id;
    info.owner = ~0ULL - id;
    info.name = name;
    info.memberLimit = 50;
    info.flags = 0x80000001u;
    info.infoVersion = 3;
    info.members = {1, 2};  // members are kept apart: the record's set is not written
    return info;
}

// The result points into the caller's list, so it holds only while that list is unchanged. An
// unknown id gives null, which the tests assert on before they read a field.
const Data::DiscussionInfo* findId(const std::vector<Data::DiscussionInfo>& list, uint64_t id) {
    for (const auto& info : list) {
        if (info.id == id) return &info;
    }
    return nullptr;
}

TEST_F(DatabaseGroupTest, DiscussionsKeepRecordMembersAndLocalValueApart) {
    const auto texts = ZefTest::hostileTexts();
    // Ids 100 to 107, one for each of the eight texts; id 100 gets the empty one.
    for (size_t i = 0; i < texts.size(); ++i) ASSERT_TRUE(db_->saveDiscussionInfo(discussion(100 + i, texts[i])));
    Data::DiscussionInfo changed = discussion(100, "renamed");
    changed.infoVersion = 4;
    ASSERT_TRUE(db_->saveDiscussionInfo(changed));  // replaced by id
    // Six members in a known order, not the order of their uids.
    const uint64_t joined[] = {60, 10, 50, 20, 40, 30};
    for (uint64_t uid : joined) ASSERT_TRUE(db_->addDiscussionMember(uid, 101));
    ASSERT_TRUE(db_->addDiscussionMember(60, 101));  // already there: keeps its place
    ASSERT_TRUE(db_->addDiscussionMember(7, 102));
    // Something outside the record's operations sets the local value.
    db_.reset();
    std::string error;
    // The manager is closed while this second connection writes. 4000000000 is above the signed
    // 32-bit maximum of 2147483647 but fits uint32_t, so a signed read would show up in the checks
    // below.
    ASSERT_TRUE(ZefTest::execRawSql(dbPath(), "UPDATE discussions SET local_value = 4000000000 WHERE id = 101", &error))
        << error;
    reopen();
    // Saving over a row that has a local value must leave that value alone. The save has to come
    // after the raw update, or the later check for 4000000000 would prove nothing about it.
    ASSERT_TRUE(db_->saveDiscussionInfo(discussion(101, "saved again")));
    reopen();

    std::vector<Data::DiscussionInfo> list;
    ASSERT_TRUE(db_->getDiscussionList(list));
    // Ids 100 and 101 were saved more than once, yet add no rows: still one row for each text.
    EXPECT_EQ(list.size(), texts.size());
    // Starts at 1 because id 100 was renamed and has version 4; it is checked after the loop.
    for (size_t i = 1; i < texts.size(); ++i) {
        SCOPED_TRACE(i);
        const auto* got = findId(list, 100 + i);
        ASSERT_TRUE(got);
        const Data::DiscussionInfo want = discussion(100 + i, i == 1 ? "saved again" : texts[i]);
        // A plain boolean comparison keeps a mismatch from printing the megabyte text.
        EXPECT_TRUE(got->name == want.name);
        EXPECT_EQ(got->owner, want.owner);
        EXPECT_EQ(got->memberLimit, want.memberLimit);
        EXPECT_EQ(got->flags, want.flags);
        EXPECT_EQ(got->infoVersion, want.infoVersion);
        EXPECT_FALSE(got->deleted);
        EXPECT_TRUE(got->members.empty());
    }
    ASSERT_TRUE(findId(list, 100));
    EXPECT_EQ(findId(list, 100)->name, "renamed");
    EXPECT_EQ(findId(list, 100)->infoVersion, 4u);

    uint32_t local = 0;
    ASSERT_TRUE(db_->getDiscussionLocalValue(101, local));
    EXPECT_EQ(local, 4000000000u);
    ASSERT_TRUE(db_->getDiscussionLocalValue(102, local));
    // Nothing set a local value for 102, so an existing record reads as 0, unlike the unknown id
    // 999 below, which fails and leaves the output at 9.
    EXPECT_EQ(local, 0u);
    local = 9;
    EXPECT_FALSE(db_->getDiscussionLocalValue(999, local));
    EXPECT_EQ(local, 9u);

    std::set<uint64_t> members{1};
    ASSERT_TRUE(db_->getDiscussionMembers(101, members));
    EXPECT_EQ(members, (std::set<uint64_t>{1, 10, 20, 30, 40, 50, 60}));
    // The whole table in one read: the same members as the reads of one discussion.
    std::map<uint64_t, std::set<uint64_t>> all{{999, {1}}};
    ASSERT_TRUE(db_->getAllDiscussionMembers(all));
    // Duplicate adds leave no trace here: 60 was added to 101 twice and is one member.
    EXPECT_EQ(all, (std::map<uint64_t, std::set<uint64_t>>{
                       {101, {10, 20, 30, 40, 50, 60}}, {102, {7}}, {999, {1}}}));
    EXPECT_EQ(findId(list, 101)->localValue, 4000000000u);
    std::set<uint64_t> limited;
    ASSERT_TRUE(db_->getDiscussionMembersLimited(101, limited, 4));
    // The limit follows the order of joining: 60, 10, 50, 20. Order by uid would give 10, 20, 30,
    // 40, and moving 60 to the end on its second add would give 10, 50, 20, 40.
    EXPECT_EQ(limited, (std::set<uint64_t>{60, 10, 50, 20}));
    ASSERT_TRUE(db_->addDiscussionMember(1, 101));  // a later member does not change the picture
    ASSERT_TRUE(db_->deleteDiscussionMember(10, 101));
    limited.clear();
    ASSERT_TRUE(db_->getDiscussionMembersLimited(101, limited, 4));
    // With 10 gone, the next in joining order, 40, moves up into the four. Uid 1 has the lowest
    // uid but joined last, so it stays out.
    EXPECT_EQ(limited, (std::set<uint64_t>{60, 50, 20, 40}));
}

TEST_F(DatabaseGroupTest, DeletedDiscussionStaysMarkedAndAnInvalidOneLeavesNothing) {
    for (uint64_t id : {1, 2}) {
        ASSERT_TRUE(db_->saveDiscussionInfo(discussion(id, "d")));
        for (uint64_t uid : {5, 6, 7}) ASSERT_TRUE(db_->addDiscussionMember(uid, id));
    }
    // Discussion 1 is deleted in two steps, record and members, and its row stays with the deleted
    // mark. Discussion 2 takes the other path, where one call must remove the row and its members.
    ASSERT_TRUE(db_->deleteDiscussion(1, 1));
    ASSERT_TRUE(db_->deleteDiscussionMembers(1));
    ASSERT_TRUE(db_->deleteInvalidDiscussion(2));
    reopen();

    std::vector<Data::DiscussionInfo> list;
    ASSERT_TRUE(db_->getDiscussionList(list));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].id, 1u);
    EXPECT_TRUE(list[0].deleted);
    std::set<uint64_t> members;
    ASSERT_TRUE(db_->getDiscussionMembers(1, members));
    EXPECT_TRUE(members.empty());
    // The set is still empty from the read above, so anything found now would belong to discussion
    // 2.
    ASSERT_TRUE(db_->getDiscussionMembers(2, members));
    EXPECT_TRUE(members.empty());
    uint32_t local = 0;
    // The lookup fails because the row itself is gone, not merely marked.
    EXPECT_FALSE(db_->getDiscussionLocalValue(2, local));

    // A record from the server that revives it is saved unmarked.
    ASSERT_TRUE(db_->saveDiscussionInfo(discussion(1, "back")));
    list.clear();
    ASSERT_TRUE(db_->getDiscussionList(list));
    ASSERT_EQ(list.size(), 1u);
    EXPECT_FALSE(list[0].deleted);
}

TEST_F(DatabaseGroupTest, TagsAndTheirRelationsMirrorTheTagStore) {
    const auto texts = ZefTest::hostileTexts();
    // Tags 10 to 17 get buddy counts 0 to 7, so a mix-up between rows shows in the count as well
    // as in the name.
    for (size_t i = 0; i < texts.size(); ++i) ASSERT_TRUE(db_->saveTagInfo(Data::TagInfo(10 + i, texts[i], i)));
    ASSERT_TRUE(db_->saveTagInfo(Data::TagInfo(10, "replaced", 99)));
    ASSERT_TRUE(db_->addTagBuddyRelation(10, 1));
    ASSERT_TRUE(db_->addTagBuddyRelation(11, 2));
    ASSERT_TRUE(db_->addTagBuddyRelation(10, 1));  // equal pair: stored again
    ASSERT_TRUE(db_->addTagBuddyRelation(12, 3));
    reopen();

    std::map<uint64_t, Data::TagInfo> tags{{5, Data::TagInfo(5, "caller's", 0)}};
    ASSERT_TRUE(db_->getTagList(tags));
    // Checked before the lookups below, because operator[] would insert an empty tag for a missing
    // id and hide the loss.
    EXPECT_EQ(tags.size(), texts.size() + 1);
    EXPECT_EQ(tags[5].name, "caller's");
    EXPECT_EQ(tags[10].name, "replaced");
    EXPECT_EQ(tags[10].buddyCount, 99u);
    for (size_t i = 1; i < texts.size(); ++i) {
        EXPECT_TRUE(tags[10 + i].name == texts[i]) << i;
        EXPECT_EQ(tags[10 + i].id, 10 + i);
        EXPECT_EQ(tags[10 + i].buddyCount, i);
    }

    using Pairs = std::vector<std::pair<uint64_t, uint64_t>>;
    Pairs relations;
    ASSERT_TRUE(db_->getTagBuddyRelations(relations));
    // Relations come back in the order they were added, with the repeated pair kept as a second
    // entry.
    EXPECT_EQ(relations, (Pairs{{10, 1}, {11, 2}, {10, 1}, {12, 3}}));

    // Removes one of the two equal pairs, the earlier one: {10, 1} is left behind {11, 2} in the
    // list below.
    ASSERT_TRUE(db_->deleteTagBuddyRelation(10, 1));
    ASSERT_TRUE(db_->deleteTag(11));
    reopen();
    relations.clear();
    ASSERT_TRUE(db_->getTagBuddyRelations(relations));
    EXPECT_EQ(relations, (Pairs{{11, 2}, {10, 1}, {12, 3}}));  // the relation outlives its tag
    tags.clear();
    ASSERT_TRUE(db_->getTagList(tags));
    EXPECT_EQ(tags.count(11), 0u);
    // Eight tags less the deleted one; the caller's tag 5 went with clear().
    EXPECT_EQ(tags.size(), texts.size() - 1);

    ASSERT_TRUE(db_->clearTags());
    tags.clear();
    ASSERT_TRUE(db_->getTagList(tags));
    EXPECT_TRUE(tags.empty());
    relations.clear();
    ASSERT_TRUE(db_->getTagBuddyRelations(relations));
    // Clearing the tags leaves the three remaining relations in place, just as deleting a single
    // tag did.
    EXPECT_EQ(relations.size(), 3u);
}

}  // namespace
