#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "host/datamodel/DataFwd.h"

namespace ZefCore {

// Buddy tags: named groups the user puts buddies into, and which buddy carries which tag.
// Changes are asked of the server; only its replies and pushes change the stores. The queries
// may be called from any thread.
class ITagManager {
public:
    virtual ~ITagManager() = default;

    // Loads the stored tags and relations (adding to what is held).
    virtual void initFromDatabase() = 0;
    // Asks for the tag list when `tagListVersion` is 0 or newer than the stored one, then (after
    // the list) for the relations when `tagRelationVersion` is 0 or newer.
    virtual void syncTagList(unsigned tagListVersion, unsigned tagRelationVersion) = 0;
    virtual void syncTagBuddyList(unsigned tagRelationVersion) = 0;
    // Case-insensitive (ASCII letters only).
    virtual bool hasTagName(const std::string& name) = 0;
    // Appends a copy of every tag, ascending by id; the buddy count is the number of relations
    // when `withBuddyCount` is true, 0 otherwise.
    virtual void getTagList(std::vector<boost::shared_ptr<Data::TagInfo>>& out, bool withBuddyCount) = 0;
    virtual bool getTagInfo(uint64_t tagId, boost::shared_ptr<Data::TagInfo>& out, bool withBuddyCount) = 0;
    // Appends the buddies carrying the tag; users known not to be buddies are asked to be taken
    // off the tag.
    virtual void getUserIdsWithTag(uint64_t tagId, std::vector<uint64_t>& out) = 0;
    virtual void getBuddiesWithTag(uint64_t tagId, std::vector<boost::shared_ptr<Data::UserInfo>>& out) = 0;
    // Appends the tags of a buddy; a user known not to be a buddy is asked to lose every tag.
    virtual void getTagsOfUser(uint64_t uid, std::vector<boost::shared_ptr<Data::TagInfo>>& out) = 0;
    virtual bool doesUserHaveTag(uint64_t uid, uint64_t tagId) = 0;
    virtual bool doesTagHaveUser(uint64_t tagId, uint64_t uid) = 0;
    // False, sending nothing, when another tag already has that name.
    virtual bool addTag(const std::string& name) = 0;
    // False, sending nothing, for an unknown tag, a name another tag has, or the same name.
    virtual bool renameTag(uint64_t tagId, const std::string& name) = 0;
    virtual void removeTags(const std::vector<uint64_t>& tagIds) = 0;
    virtual void addTagsForUser(uint64_t uid, std::vector<uint64_t> tagIds) = 0;
    virtual void removeTagsForUser(uint64_t uid, std::vector<uint64_t> tagIds) = 0;
    virtual void removeAllTagsForUser(uint64_t uid) = 0;
    // Asks the server to make the tag's buddies exactly the buddies of `uids`.
    virtual void updateUsersForTag(uint64_t tagId, std::vector<uint64_t> uids) = 0;
    virtual void removeUsersFromTag(uint64_t tagId, std::vector<uint64_t> uids) = 0;
};

}  // namespace ZefCore
