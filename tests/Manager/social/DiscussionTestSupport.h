#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "Manager/social/DiscussionManager.h"
#include "host/basekit/TaskPool.h"
#include "runtime/ThreadNames.h"
#include "tests/support/TaskSync.h"

namespace ZefTest {

// The discussion manager with its helpers reachable, each run as the handlers run them: with the
// manager's lock held (the caller puts it on the logic thread).
class TestableDiscussionManager : public ZefCore::DiscussionManager {
public:
    // Detached here already: the base's destructor changes the object's dynamic type, which a
    // delivery or posted call still under way would race with.
    ~TestableDiscussionManager() override {
        detachSyncRequestNode();
        detachS2CTunnel();
        detachC2STunnel();
        callbacks_.cancelAll();
    }

    using DiscussionManager::onDiscussionCreateReply;
    using DiscussionManager::onDiscussionInfoGetReply;
    using DiscussionManager::onDiscussionInfoModifyReply;
    using DiscussionManager::onDiscussionInfoNotifyRequest;
    using DiscussionManager::onDiscussionInviteReply;
    using DiscussionManager::onDiscussionKickReply;
    using DiscussionManager::onDiscussionLeaveReply;
    using DiscussionManager::onDiscussionUidListGetReply;

    boost::shared_ptr<Data::DiscussionInfo> create(const Data::DiscussionInfo& info) {
        boost::mutex::scoped_lock lock(mutex_);
        return createDiscussionHelper(info);
    }
    boost::shared_ptr<Data::DiscussionInfo> update(const Data::DiscussionInfo& info) {
        boost::mutex::scoped_lock lock(mutex_);
        return updateDiscussionHelper(info);
    }
    void remove(uint64_t id) {
        boost::mutex::scoped_lock lock(mutex_);
        deleteDiscussionHelper(discussions_.at(id));
    }
    void addMembers(uint64_t id, const std::vector<uint64_t>& uids) {
        boost::mutex::scoped_lock lock(mutex_);
        addMembersToDiscussionHelper(discussions_.at(id), uids);
    }
    void removeMembers(uint64_t id, const std::vector<uint64_t>& uids) {
        boost::mutex::scoped_lock lock(mutex_);
        deleteMembersFromDiscussionHelper(discussions_.at(id), uids);
    }
    void removeInvalid(const std::vector<uint64_t>& ids) { deleteInvalidDiscussionsHelper(ids); }
    void raiseVersion(uint64_t id, bool raise, unsigned version) {
        boost::mutex::scoped_lock lock(mutex_);
        updateDiscussionListVersionHelper(id, raise, version);
    }
    // Puts a record into the cache as it is, without the database.
    void plant(const Data::DiscussionInfo& info) {
        boost::mutex::scoped_lock lock(mutex_);
        discussions_[info.id] = info;
    }
    // The discussions with a member-list request under way.
    std::set<uint64_t> pending() {
        boost::mutex::scoped_lock lock(mutex_);
        return std::set<uint64_t>(pendingUidListIds_.begin(), pendingUidListIds_.end());
    }
    size_t queuedUidListRequests() {
        boost::mutex::scoped_lock lock(mutex_);
        return uidListRequestQueue_.size();
    }
};

// Runs `f` on the logic thread and waits for it.
inline void onLogicThread(const std::function<void()>& f) {
    Event done;
    ZefTaskManager::TaskHandle handle = ZefTaskManager::TaskPool::getInstance()->Run(
        ZefTaskManager::CallbackStruct_t{[&] {
                                             f();
                                             done.set();
                                         },
                                         "test"},
        true, ZEF_THREADNAME_COMMON_LOGIC);
    ASSERT_TRUE(done.wait());
}

inline Data::DiscussionInfo discussion(uint64_t id, uint64_t owner, const std::string& name, uint32_t limit,
                                       uint32_t version, std::set<uint64_t> members, bool deleted = false) {
    Data::DiscussionInfo info;
    info.id = id;
    info.owner = owner;
    info.name = name;
    info.memberLimit = limit;
    info.infoVersion = version;
    info.members = std::move(members);
    info.deleted = deleted;
    return info;
}

}  // namespace ZefTest
