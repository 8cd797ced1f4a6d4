#pragma once

#include <cstdint>
#include <vector>

#include <boost/multi_index/member.hpp>
#include <boost/multi_index/ordered_index.hpp>
#include <boost/multi_index_container.hpp>

namespace ZefCore {

// One tag relation: the buddy `uid` carries the tag `tagId`.
struct TagBuddyRelation {
    TagBuddyRelation() = default;
    TagBuddyRelation(uint64_t tagId_, uint64_t uid_) : tagId(tagId_), uid(uid_) {}

    uint64_t tagId = 0;
    uint64_t uid = 0;
};

// The relation store: reachable by uid and by tag id, so the tags of a user, the users of a tag
// and a tag's relation count are range look-ups. The container admits the same pair more than
// once (a store written before relations were kept once may hand repeats to a load; the relation
// list reconciles them), though the manager's insertRelation never adds a held pair; within one
// key, pairs keep the order in which they were inserted (a new element goes after its equals).
struct ByUid {};
struct ByTag {};
using TagBuddyRelationSet = boost::multi_index_container<
    TagBuddyRelation,
    boost::multi_index::indexed_by<
        boost::multi_index::ordered_non_unique<boost::multi_index::tag<ByUid>,
                                               boost::multi_index::member<TagBuddyRelation, uint64_t,
                                                                          &TagBuddyRelation::uid>>,
        boost::multi_index::ordered_non_unique<boost::multi_index::tag<ByTag>,
                                               boost::multi_index::member<TagBuddyRelation, uint64_t,
                                                                          &TagBuddyRelation::tagId>>>>;

// The pairs with `tagId`, repeats included (insertion order).
size_t relationCount(const TagBuddyRelationSet& relations, uint64_t tagId);
// The uids of the pairs with `tagId`, in insertion order, repeats included.
std::vector<uint64_t> uidsWithTag(const TagBuddyRelationSet& relations, uint64_t tagId);
// The tag ids of the pairs of `uid`, in insertion order, repeats included.
std::vector<uint64_t> tagsOfUser(const TagBuddyRelationSet& relations, uint64_t uid);
bool holdsRelation(const TagBuddyRelationSet& relations, uint64_t tagId, uint64_t uid);
// Erases the first pair (in insertion order) equal to (tagId, uid); false when none is held.
bool eraseFirstRelation(TagBuddyRelationSet& relations, uint64_t tagId, uint64_t uid);

}  // namespace ZefCore
