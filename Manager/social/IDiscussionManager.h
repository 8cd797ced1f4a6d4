#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "host/datamodel/DiscussionInfo.h"

namespace ZefCore {

// Discussions (group chats) of the signed-in user. The order of the operations is binding:
// sibling modules call through the table. Records are handed out as fresh copies.
class IDiscussionManager {
public:
    virtual ~IDiscussionManager() = default;

    // Loads the cached records from the database.
    virtual void initFromDatabase() = 0;
    virtual bool isReady() = 0;
    // The list-versions owner calls these two on the logic thread after each login-information
    // reply: first the member-list requests to queue, then the server's id -> info version map.
    virtual void syncDiscussionIdList(const std::unordered_map<uint64_t, uint32_t>& versions) = 0;
    virtual void queueDiscussionUidListGetRequest(uint64_t discussionId) = 0;

    // Reads; the vectors and the set of slot 20 are appended to, not cleared.
    virtual void getDiscussionList(std::vector<boost::shared_ptr<Data::DiscussionInfo>>& out) = 0;
    virtual void getDeletedDiscussionList(std::vector<boost::shared_ptr<Data::DiscussionInfo>>& out) = 0;
    virtual void getAllDiscussionList(std::vector<boost::shared_ptr<Data::DiscussionInfo>>& out) = 0;
    virtual bool searchDiscussions(const std::string& text, std::vector<boost::shared_ptr<Data::DiscussionInfo>>& out) = 0;
    virtual bool findDiscussionByMembers(const std::set<uint64_t>& members,
                                         boost::shared_ptr<Data::DiscussionInfo>& out) = 0;
    virtual bool getDiscussionInfo(uint64_t discussionId, boost::shared_ptr<Data::DiscussionInfo>& out) = 0;
    virtual bool getDiscussionName(uint64_t discussionId, std::string& name) = 0;
    virtual bool getDiscussionMemberLimit(uint64_t discussionId, unsigned& limit) = 0;
    virtual bool getDiscussionMembers(uint64_t discussionId, std::set<uint64_t>& members) = 0;
    virtual bool hasDiscussion(uint64_t discussionId) = 0;
    virtual bool isDiscussionListSynced() = 0;
    virtual bool isDiscussionDeleted(uint64_t discussionId) = 0;
    virtual bool isDiscussionUnavailable(uint64_t discussionId) = 0;
    virtual bool isOnePersonDiscussion(uint64_t discussionId) = 0;
    virtual bool isMemberOfDiscussion(uint64_t discussionId, uint64_t uid) = 0;
    virtual void getDiscussionIdsOfMember(uint64_t uid, std::set<uint64_t>& discussionIds) = 0;

    // The user's requests; any thread. The outcome arrives as named signals.
    virtual void setDiscussionAsPermament(uint64_t discussionId, bool permanent) = 0;
    virtual void createDiscussion(const std::string& name, const std::vector<uint64_t>& members, unsigned tag) = 0;
    virtual void leaveDiscussion(uint64_t discussionId) = 0;
    virtual void modifyDiscussionName(uint64_t discussionId, const std::string& name) = 0;
    virtual void inviteMembersToDiscussion(uint64_t discussionId, const std::vector<uint64_t>& uids) = 0;
    virtual void kickMemberFromDiscussion(uint64_t discussionId, uint64_t uid) = 0;
    virtual void kickMembersFromDiscussion(uint64_t discussionId, const std::vector<uint64_t>& uids) = 0;
    // The client's own value of a cached discussion; kept in memory only.
    virtual bool setDiscussionLocalValue(uint64_t discussionId, unsigned value) = 0;
    virtual void transferDiscussionOwner(uint64_t discussionId, uint64_t newOwner) = 0;
};

}  // namespace ZefCore
