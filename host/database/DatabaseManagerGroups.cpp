// The database manager's discussion and tag tables.
#include <sqlite3.h>

#include "host/basekit/Logger.h"
#include "host/database/DatabaseManager.h"
#include "host/database/SqlStatement.h"

namespace Database {

// ---- Discussions ------------------------------------------------------------------------------

bool DatabaseManager::saveDiscussionInfo(const Data::DiscussionInfo& info) {
    // An upsert and not INSERT OR REPLACE: a replace would delete the old row and so put
    // local_value, a column this statement does not name, back to its default. For a known id only
    // the six columns listed after DO UPDATE SET change.
    return locked("saveDiscussionInfo", [&]() {
        // The members and the local value are kept apart and stay as they are.
        SqlStatement stmt(db_, *statements_, "INSERT INTO discussions(id, owner, name, member_limit, flags, info_version, deleted)"
                               " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(id) DO UPDATE SET"
                               " owner = excluded.owner, name = excluded.name, member_limit = excluded.member_limit,"
                               " flags = excluded.flags, info_version = excluded.info_version, deleted = excluded.deleted");
        // The deleted state is narrowed to 1 or 0 here, while deleteDiscussion stores the mark it
        // is given. A row marked 3 loads as deleted and becomes 1 when that record is saved again.
        stmt.bindU64(1, info.id)
            .bindU64(2, info.owner)
            .bindBytes(3, info.name)
            .bindInt(4, info.memberLimit)
            .bindInt(5, info.flags)
            .bindInt(6, info.infoVersion)
            .bindInt(7, info.deleted ? 1 : 0);
        return runWrite("saveDiscussionInfo", stmt);
    });
}

// Discussions marked as deleted are returned as well, with their flag set, so a caller who wants
// only live ones has to filter. Members are not part of the record and come from
// getDiscussionMembers or getAllDiscussionMembers.
bool DatabaseManager::getDiscussionList(std::vector<Data::DiscussionInfo>& out) {
    return locked("getDiscussionList", [&]() {
        SqlStatement stmt(db_, *statements_, "SELECT id, owner, name, member_limit, flags, info_version, deleted, local_value"
                               " FROM discussions ORDER BY id");
        return readRows("getDiscussionList", "discussions", stmt, [&](RowReader& row) {
            Data::DiscussionInfo info;
            info.id = row.u64(0);
            info.owner = row.u64(1);
            info.name = row.bytes(2);
            info.memberLimit = row.u32(3);
            info.flags = row.u32(4);
            info.infoVersion = row.u32(5);
            // Compared with 0 so that whatever nonzero mark deleteDiscussion stored counts as
            // deleted.
            info.deleted = row.i64(6) != 0;
            info.localValue = row.u32(7);
            if (!row.ok()) return false;
            out.push_back(std::move(info));
            return true;
        });
    });
}

// The mark is stored as given, so a deletedMark of 0 would make the discussion live again. The row
// count is not looked at: an unknown id changes nothing and is not reported as such, unlike in
// updateGameIcon.
bool DatabaseManager::deleteDiscussion(uint64_t discussionId, uint32_t deletedMark) {
    return locked("deleteDiscussion", [&]() {
        // The record stays, marked; the discussion store loads it that way.
        SqlStatement stmt(db_, *statements_, "UPDATE discussions SET deleted = ?2 WHERE id = ?1");
        stmt.bindU64(1, discussionId).bindInt(2, deletedMark);
        return runWrite("deleteDiscussion", stmt);
    });
}

// Removes the record and its members for good, where deleteDiscussion only marks the record. The
// two deletes share a transaction because they belong together: members without a record, or a
// record stripped of its members, would be left if only one took effect.
bool DatabaseManager::deleteInvalidDiscussion(uint64_t discussionId) {
    return locked("deleteInvalidDiscussion", [&]() {
        return transaction("deleteInvalidDiscussion", [&]() {
            SqlStatement members(db_, *statements_, "DELETE FROM discussion_members WHERE discussion_id = ?1");
            members.bindU64(1, discussionId);
            SqlStatement record(db_, *statements_, "DELETE FROM discussions WHERE id = ?1");
            record.bindU64(1, discussionId);
            // The members go first, and && leaves the record alone when that delete fails.
            return runWrite("deleteInvalidDiscussion", members) && runWrite("deleteInvalidDiscussion", record);
        });
    });
}

// The parameters come as uid, then discussion, while the table and the binds have the discussion
// first. Both are uint64_t, so a call with the two swapped still compiles. Adding a member twice
// changes nothing; a replace would create a new row and move the member to the end of the order
// that getDiscussionMembersLimited sorts by.
bool DatabaseManager::addDiscussionMember(uint64_t uid, uint64_t discussionId) {
    return locked("addDiscussionMember", [&]() {
        // A member already there keeps its place in the order of joining.
        SqlStatement stmt(db_, *statements_, "INSERT OR IGNORE INTO discussion_members(discussion_id, uid) VALUES(?1, ?2)");
        stmt.bindU64(1, discussionId).bindU64(2, uid);
        return runWrite("addDiscussionMember", stmt);
    });
}

// The member's place in the order of joining goes with the row, so adding the same uid later does
// not bring the old place back. A pair that is not stored deletes nothing, and that is not
// reported.
bool DatabaseManager::deleteDiscussionMember(uint64_t uid, uint64_t discussionId) {
    return locked("deleteDiscussionMember", [&]() {
        SqlStatement stmt(db_, *statements_, "DELETE FROM discussion_members WHERE discussion_id = ?1 AND uid = ?2");
        stmt.bindU64(1, discussionId).bindU64(2, uid);
        return runWrite("deleteDiscussionMember", stmt);
    });
}

// Empties the member list and leaves the discussion's own record alone; deleteInvalidDiscussion
// removes both.
bool DatabaseManager::deleteDiscussionMembers(uint64_t discussionId) {
    return locked("deleteDiscussionMembers", [&]() {
        SqlStatement stmt(db_, *statements_, "DELETE FROM discussion_members WHERE discussion_id = ?1");
        stmt.bindU64(1, discussionId);
        return runWrite("deleteDiscussionMembers", stmt);
    });
}

// Adds to out without clearing it, so uids already in the set stay even if the table no longer has
// them. A discussion without members and an unknown id look the same: nothing is added.
bool DatabaseManager::getDiscussionMembers(uint64_t discussionId, std::set<uint64_t>& out) {
    return locked("getDiscussionMembers", [&]() {
        // Every member into a set: no order to keep, so the (discussion_id, uid) index answers it
        // alone.
        SqlStatement stmt(db_, *statements_, "SELECT uid FROM discussion_members WHERE discussion_id = ?1");
        stmt.bindU64(1, discussionId);
        return readRows("getDiscussionMembers", "discussion_members", stmt, [&](RowReader& row) {
            const uint64_t uid = row.u64(0);
            if (!row.ok()) return false;
            out.insert(uid);
            return true;
        });
    });
}

// Walks the table once and looks up the outer map only when the discussion changes. For the rows
// (5,1), (5,2) and (9,1) that means two lookups, one for 5 and one for 9. A discussion without
// members gets no entry in out.
bool DatabaseManager::getAllDiscussionMembers(std::map<uint64_t, std::set<uint64_t>>& out) {
    return locked("getAllDiscussionMembers", [&]() {
        // In index order, so each discussion's members arrive together.
        SqlStatement stmt(db_, *statements_, "SELECT discussion_id, uid FROM discussion_members ORDER BY discussion_id, uid");
        // These two carry the current group from one row to the next, so they live outside the
        // callback. The pointer stays valid while further discussions are added, because inserting
        // into a std::map does not move its existing elements.
        std::set<uint64_t>* members = nullptr;
        uint64_t current = 0;
        return readRows("getAllDiscussionMembers", "discussion_members", stmt, [&](RowReader& row) {
            const uint64_t discussionId = row.u64(0);
            const uint64_t uid = row.u64(1);
            if (!row.ok()) return false;
            // The null check opens the first group. Comparing ids alone would miss it if the first
            // discussion had id 0, the value current starts with.
            if (!members || discussionId != current) {
                members = &out[discussionId];
                current = discussionId;
            }
            // Uids arrive in ascending order, so the end is normally the right place and the
            // insert needs no search. The hint affects speed only: if the set already held
            // members, the uid still lands in its proper place and a duplicate is dropped.
            members->emplace_hint(members->end(), uid);
            return true;
        });
    });
}

// Gives false both when the read fails and when there is no such discussion, and leaves out
// unchanged in either case. A discussion marked as deleted still answers, since the query does not
// look at the mark.
bool DatabaseManager::getDiscussionLocalValue(uint64_t discussionId, uint32_t& out) {
    return locked("getDiscussionLocalValue", [&]() {
        SqlStatement stmt(db_, *statements_, "SELECT local_value FROM discussions WHERE id = ?1");
        stmt.bindU64(1, discussionId);
        // Finding no row is not a read error, so the callback has to note that it delivered a
        // value.
        bool found = false;
        const bool ran = readRows("getDiscussionLocalValue", "discussions", stmt, [&](RowReader& row) {
            const uint32_t value = row.u32(0);
            if (!row.ok()) return false;
            out = value;
            found = true;
            return true;
        });
        return ran && found;
    });
}

// The order of joining decides only who is taken; the set itself sorts by uid. If 30, 10 and 20
// joined in that order, a count of 2 gives 10 and 30. Since out is not cleared, it can end up
// larger than count when it was not empty before.
bool DatabaseManager::getDiscussionMembersLimited(uint64_t discussionId, std::set<uint64_t>& out, uint32_t count) {
    return locked("getDiscussionMembersLimited", [&]() {
        // The members who joined first: the set stays the same while others join. A count of 0
        // takes every member.
        SqlStatement stmt(db_, *statements_, "SELECT uid FROM discussion_members WHERE discussion_id = ?1 ORDER BY seq, uid"
                               " LIMIT ?2");
        // SQLite reads a negative LIMIT as no limit, while LIMIT 0 would return no rows, hence the
        // -1. Widening to 64 bits keeps a count above 2147483647 positive; as a 32-bit signed
        // value it would turn negative and lift the limit.
        stmt.bindU64(1, discussionId).bindInt(2, count == 0 ? -1 : static_cast<int64_t>(count));
        return readRows("getDiscussionMembers", "discussion_members", stmt, [&](RowReader& row) {
            const uint64_t uid = row.u64(0);
            if (!row.ok()) return false;
            out.insert(uid);
            return true;
        });
    });
}

// ---- Tags -------------------------------------------------------------------------------------

bool DatabaseManager::getTagList(std::map<uint64_t, Data::TagInfo>& out) {
    // Stored tags overwrite entries with the same id in out, and other entries stay.
    return locked("getTagList", [&]() {
        SqlStatement stmt(db_, *statements_, "SELECT id, name, buddy_count FROM tags ORDER BY id");
        return readRows("getTagList", "tags", stmt, [&](RowReader& row) {
            // The order in which these arguments are evaluated is left open by C++, but each read
            // names its column by index, so the values do not depend on it. The tag is built
            // before ok() is asked and dropped if the row was bad.
            Data::TagInfo tag(row.u64(0), row.bytes(1), row.u32(2));
            if (!row.ok()) return false;
            out[tag.id] = std::move(tag);
            return true;
        });
    });
}

// The buddy count is stored as given and not derived from tag_relations. Neither
// addTagBuddyRelation nor deleteTagBuddyRelation writes it, so a caller who changes relations has
// to save the new count too.
bool DatabaseManager::saveTagInfo(const Data::TagInfo& info) {
    return locked("saveTagInfo", [&]() {
        SqlStatement stmt(db_, *statements_, "INSERT OR REPLACE INTO tags(id, name, buddy_count) VALUES(?1, ?2, ?3)");
        stmt.bindU64(1, info.id).bindBytes(2, info.name).bindInt(3, info.buddyCount);
        return runWrite("saveTagInfo", stmt);
    });
}

// Because relations outlive their tag, getTagBuddyRelations can return pairs whose tag is missing
// from getTagList, and a tag saved again under the same id meets its old relations.
bool DatabaseManager::deleteTag(uint64_t tagId) {
    return locked("deleteTag", [&]() {
        // Relations of the tag stay: the tag store keeps them too.
        SqlStatement stmt(db_, *statements_, "DELETE FROM tags WHERE id = ?1");
        stmt.bindU64(1, tagId);
        return runWrite("deleteTag", stmt);
    });
}

// Empties the tags table alone; as with deleteTag, this statement does not touch the relations.
bool DatabaseManager::clearTags() {
    return locked("clearTags", [&]() {
        SqlStatement stmt(db_, *statements_, "DELETE FROM tags");
        return runWrite("clearTags", stmt);
    });
}

// Sorted by seq, so the pairs come back in the order of their rows, and a vector is used because
// repeated pairs have to survive.
bool DatabaseManager::getTagBuddyRelations(std::vector<std::pair<uint64_t, uint64_t>>& out) {
    return locked("getTagBuddyRelations", [&]() {
        SqlStatement stmt(db_, *statements_, "SELECT tag_id, uid FROM tag_relations ORDER BY seq");
        return readRows("getTagBuddyRelations", "tag_relations", stmt, [&](RowReader& row) {
            const uint64_t tagId = row.u64(0);
            const uint64_t uid = row.u64(1);
            if (!row.ok()) return false;
            out.emplace_back(tagId, uid);
            return true;
        });
    });
}

// A pair added twice takes two rows, and so two calls of deleteTagBuddyRelation to remove.
bool DatabaseManager::addTagBuddyRelation(uint64_t tagId, uint64_t uid) {
    return locked("addTagBuddyRelation", [&]() {
        // Equal pairs may repeat, as in the tag store.
        SqlStatement stmt(db_, *statements_, "INSERT INTO tag_relations(tag_id, uid) VALUES(?1, ?2)");
        stmt.bindU64(1, tagId).bindU64(2, uid);
        return runWrite("addTagBuddyRelation", stmt);
    });
}

// The subquery picks one row by its seq: with an equal pair at 4 and 9, row 4 goes and row 9
// stays. A plain DELETE by tag and uid would take both. If no pair matches, the subquery gives
// NULL, which equals no seq, and nothing is deleted.
bool DatabaseManager::deleteTagBuddyRelation(uint64_t tagId, uint64_t uid) {
    return locked("deleteTagBuddyRelation", [&]() {
        // The oldest equal pair only.
        SqlStatement stmt(db_, *statements_, "DELETE FROM tag_relations WHERE seq = (SELECT seq FROM tag_relations"
                               " WHERE tag_id = ?1 AND uid = ?2 ORDER BY seq LIMIT 1)");
        stmt.bindU64(1, tagId).bindU64(2, uid);
        return runWrite("deleteTagBuddyRelation", stmt);
    });
}

}  // namespace Database
