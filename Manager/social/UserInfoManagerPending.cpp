// Operations and handlers of the user-information manager whose work is not built yet: buddy
// changes and requests, recommended buddies. Each handler moves to the logic thread and leaves
// its trace; each operation logs that it did nothing.
#include "Manager/social/UserInfoManager.h"

#include "host/basekit/Logger.h"
#include "runtime/task/ThreadCheck.h"
#include "runtime/task/TrackedTask.h"

namespace ZefCore {

namespace {

const char* const kTag = "ZefUserInfo";

// The operation passes its own name as a literal, so the log line shows which call came in.
// Nothing is queued or remembered, so a call made now has no later effect.
void notBuilt(const char* operation) { Logger::LogA(1, kTag, "op_not_available|op=%s", operation); }

}  // namespace

// --- Interface operations -------------------------------------------------------------------------

bool UserInfoManager::getBuddyRecommendList(uint64_t&, std::vector<boost::shared_ptr<Data::UserBuddyRecommendInfo>>&) {
    // Both reference parameters stay as the caller left them. A vector that already held entries
    // still holds them after the call.
    notBuilt("getBuddyRecommendList");
    // False is the caller's only sign that no list was delivered, so the output must not be read
    // as an empty result.
    return false;
}

// With no return value, the caller cannot learn from the call that no query was started; the log
// line is the only trace.
void UserInfoManager::queryUserInfo(const std::string&, unsigned) { notBuilt("queryUserInfo"); }

void UserInfoManager::renameBuddy(uint64_t, const std::string&) { notBuilt("renameBuddy"); }

// The cached buddy is left in place, and no signal tells listeners of a removal.
void UserInfoManager::deleteBuddy(uint64_t) { notBuilt("deleteBuddy"); }

// The parameters are unnamed because none of them is used. The signature still has to match the
// class declaration, since callers are compiled against that.
void UserInfoManager::requestBuddyAdd(uint64_t, const std::vector<uint64_t>&, const std::string&,
                                      const std::string&) {
    notBuilt("requestBuddyAdd");
}

// --- Typed reply handlers ---------------------------------------------------------------------------

#define ZEF_PENDING_REPLY_HANDLER(Handler, Reply, Request)                                                      \
    void UserInfoManager::Handler(unsigned command, unsigned result, unsigned field6, unsigned long long context, \
                                  boost::shared_ptr<ZefData::Reply> reply,                                        \
                                  boost::shared_ptr<ZefData::Request> request) {                                  \
        if (Framework::moveToLogicThread(callbacks_, this, &UserInfoManager::Handler, command, result, field6,    \
                                         context, reply, request)) {                                              \
            return;                                                                                               \
        }                                                                                                         \
        Framework::assertOnLogicThread();                                                                         \
        traceReply(#Handler, command, result, field6, context);                                                   \
    }

// Each line below expands to a full member definition, and the handler's name is also turned into
// the text that traceReply logs. A call on another thread posts the same member with the same
// arguments and returns; the posted run then passes the move, the assertion and the trace. Reply
// and request are carried along but not read. The types must match the declarations in the class,
// or the definition does not compile.
ZEF_PENDING_REPLY_HANDLER(onBuddyRenameReply, EmptyPacket, BuddyRenameRequest)
ZEF_PENDING_REPLY_HANDLER(onBuddyDeleteReply, EmptyPacket, BuddyDeleteRequest)
ZEF_PENDING_REPLY_HANDLER(onUserBuddyRecommendListGetReply, UserBuddyRecommendListGetReply, EmptyPacket)
ZEF_PENDING_REPLY_HANDLER(onRequestBuddyAddReply, RequestBuddyAddReply, RequestBuddyAddRequest)
#undef ZEF_PENDING_REPLY_HANDLER

// --- Typed push handlers ----------------------------------------------------------------------------

#define ZEF_PENDING_PUSH_HANDLER(Handler, Push)                                                               \
    void UserInfoManager::Handler(unsigned command, unsigned result, unsigned field6,                          \
                                  boost::shared_ptr<ZefData::Push> push) {                                     \
        if (Framework::moveToLogicThread(callbacks_, this, &UserInfoManager::Handler, command, result, field6, \
                                         push)) {                                                              \
            return;                                                                                            \
        }                                                                                                      \
        Framework::assertOnLogicThread();                                                                      \
        tracePush(#Handler, command, result, field6);                                                          \
    }

ZEF_PENDING_PUSH_HANDLER(onUserInfoNotifyRequest, UserInfoNotifyRequest)
ZEF_PENDING_PUSH_HANDLER(onBuddyNotifyRequest, BuddyNotifyRequest)
#undef ZEF_PENDING_PUSH_HANDLER

// --- Signal handlers ----------------------------------------------------------------------------------

void UserInfoManager::onBuddyBlacklisted(uint64_t uid) {
    // Off the logic thread, this posts the same call with the same uid and stops here, so the
    // trace below is written once per signal and not once per pass.
    if (Framework::moveToLogicThread(callbacks_, this, &UserInfoManager::onBuddyBlacklisted, uid)) return;
    Framework::assertOnLogicThread();
    // The cast is needed because %llu expects unsigned long long, while uint64_t is plain unsigned
    // long on some platforms.
    Logger::LogA(0, kTag, "typed_signal|handler=onBuddyBlacklisted, uid=%llu", static_cast<unsigned long long>(uid));
}

}  // namespace ZefCore
