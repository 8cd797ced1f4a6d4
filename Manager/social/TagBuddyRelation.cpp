/*
 * Looks up and erases tag relations through the container's two non-unique indexes, one ordered by
 * tag id and one by uid. Each question is answered from the equal range of one key, so results are
 * copies that stay valid when the caller then changes the store.
 */
#include "Manager/social/TagBuddyRelation.h"

namespace ZefCore {

size_t relationCount(const TagBuddyRelationSet& relations, uint64_t tagId) {
    return relations.get<ByTag>().count(tagId);
}

std::vector<uint64_t> uidsWithTag(const TagBuddyRelationSet& relations, uint64_t tagId) {
    std::vector<uint64_t> uids;
    const auto range = relations.get<ByTag>().equal_range(tagId);
    for (auto it = range.first; it != range.second; ++it) uids.push_back(it->uid);
    return uids;
}

std::vector<uint64_t> tagsOfUser(const TagBuddyRelationSet& relations, uint64_t uid) {
    std::vector<uint64_t> tagIds;
    const auto range = relations.get<ByUid>().equal_range(uid);
    for (auto it = range.first; it != range.second; ++it) tagIds.push_back(it->tagId);
    return tagIds;
}

bool holdsRelation(const TagBuddyRelationSet& relations, uint64_t tagId, uint64_t uid) {
    const auto byTag = relations.get<ByTag>().equal_range(tagId);
    for (auto it = byTag.first; it != byTag.second; ++it) {
        if (it->uid == uid) return true;
    }
    return false;
}

// Erasing through the tag index takes the element out of the uid index too. It returns right after
// the erase, since the iterator is no longer valid.
bool eraseFirstRelation(TagBuddyRelationSet& relations, uint64_t tagId, uint64_t uid) {
    auto& byTag = relations.get<ByTag>();
    const auto range = byTag.equal_range(tagId);
    for (auto it = range.first; it != range.second; ++it) {
        if (it->uid == uid) {
            byTag.erase(it);
            return true;
        }
    }
    return false;
}

}  // namespace ZefCore
