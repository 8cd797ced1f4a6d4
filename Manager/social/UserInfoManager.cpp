// The user-information manager: construction, teardown and the three dispatchers.
#include "Manager/social/UserInfoManager.h"

#include "host/basekit/Logger.h"
#include "host/basekit/LoggerControl.h"
#include "host/framework/SignalManager2.h"
#include "runtime/ThreadNames.h"
#include "runtime/net/PacketDispatch.h"
#include "runtime/signal/NamedSignals.h"
#include "schema/Commands.h"

namespace ZefCore {

namespace {
// Connects the manager to its inputs and routes what arrives to typed handlers. The constructor
// connects two named signals, then attaches to the two tunnels and the sync node; the destructor
// undoes this in the opposite order before it cancels posted work. In between, each dispatcher
// switches on the header's command and gives the raw bytes, with the handler to call, to a Net
// helper; a command without a case is dropped silently. Rename and delete reach the same handlers
// from a direct reply and from a synced one.
const char* const kTag = "ZefUserInfo";
}  // namespace

UserInfoManager::UserInfoManager() {
    // The signals are connected before the attach calls below: once attached, the network
    // manager's thread may enter the dispatchers, even while this constructor is still returning.
    Framework::SignalManager2& signalManager = *SingletonT<Framework::SignalManager2>::getInstance();
    // The lambda holds a plain `this`, so the connection must not outlive the object. Keeping it
    // in `signals_` lets the destructor end it with one release.
    signals_.add(signalManager.connect<void(uint64_t)>(
        NamedSignals::kBuddyBlacklisted, [this](uint64_t uid) { onBuddyBlacklisted(uid); },
        "UserInfoManager::onBuddyBlacklisted"));
    // The id list is taken by value so that it can be moved on into the handler instead of being
    // copied a second time.
    signals_.add(signalManager.connect<NamedSignals::GameAppLiteInfoGet::Sig>(
        NamedSignals::GameAppLiteInfoGet::name,
        [this](std::vector<unsigned int> appIds) { onGameAppLiteInfoGet(std::move(appIds)); },
        "UserInfoManager::onGameAppLiteInfoGet"));
    attachC2STunnel();
    attachS2CTunnel();
    attachSyncRequestNode();
}

UserInfoManager::~UserInfoManager() {
    // Nothing may reach the object from here on: the services, the signals, then the posted work.
    detachSyncRequestNode();
    // The detach calls come before cancelAll because a dispatcher entered after it could still
    // start a handler, and the handlers post work through `callbacks_`.
    detachS2CTunnel();
    detachC2STunnel();
    signals_.release();
    callbacks_.cancelAll();
    // Only now: a batch run still under way writes these.
    for (ZefTaskManager::TaskHandle& handle : scheduledBatch_) handle.reset();
}

// Each case names its command twice, as the label and as the template argument; the two must agree
// with each other and with the handler's message types. The request bytes go along with the reply
// because the batch handlers read the asked ids from them to find the record of what was sent. The
// context is passed on unchanged, since those handlers compare it too.
void UserInfoManager::onC2SReply(const ZefData::ClientPacketHeader& header, unsigned long long context,
                                 const char* reply, unsigned replyLength, const char* request,
                                 unsigned requestLength) {
    namespace Cmd = ZefData::Cmd;
    switch (header.cmd()) {
        case Cmd::kUserBasicInfoListGet:
            Net::dispatchReply<Cmd::kUserBasicInfoListGet>(this, &UserInfoManager::onUserBasicInfoListGetReply,
                                                           header, context, reply, replyLength, request,
                                                           requestLength);
            break;
        case Cmd::kUserZefInfoListGet:
            Net::dispatchReply<Cmd::kUserZefInfoListGet>(this, &UserInfoManager::onUserZefInfoListGetReply, header,
                                                         context, reply, replyLength, request, requestLength);
            break;
        case Cmd::kUserFullInfoListGet:
            Net::dispatchReply<Cmd::kUserFullInfoListGet>(this, &UserInfoManager::onUserFullInfoListGetReply, header,
                                                          context, reply, replyLength, request, requestLength);
            break;
        case Cmd::kUserInfoQuery:
            Net::dispatchReply<Cmd::kUserInfoQuery>(this, &UserInfoManager::onUserInfoQueryReply, header, context,
                                                    reply, replyLength, request, requestLength);
            break;
        case Cmd::kBuddyUidListGet:
            Net::dispatchReply<Cmd::kBuddyUidListGet>(this, &UserInfoManager::onBuddyUidListGetReply, header,
                                                      context, reply, replyLength, request, requestLength);
            break;
        case Cmd::kBuddyInfoListGet:
            Net::dispatchReply<Cmd::kBuddyInfoListGet>(this, &UserInfoManager::onBuddyInfoListGetReply, header,
                                                       context, reply, replyLength, request, requestLength);
            break;
        case Cmd::kBuddyRename:
            Net::dispatchReply<Cmd::kBuddyRename>(this, &UserInfoManager::onBuddyRenameReply, header, context, reply,
                                                  replyLength, request, requestLength);
            break;
        case Cmd::kBuddyDelete:
            Net::dispatchReply<Cmd::kBuddyDelete>(this, &UserInfoManager::onBuddyDeleteReply, header, context, reply,
                                                  replyLength, request, requestLength);
            break;
        case Cmd::kUserKezInfoListGet:
            Net::dispatchReply<Cmd::kUserKezInfoListGet>(this, &UserInfoManager::onUserKezInfoListGetReply, header,
                                                         context, reply, replyLength, request, requestLength);
            break;
        case Cmd::kUserBuddyRecommendListGet:
            Net::dispatchReply<Cmd::kUserBuddyRecommendListGet>(
                this, &UserInfoManager::onUserBuddyRecommendListGetReply, header, context, reply, replyLength,
                request, requestLength);
            break;
        case Cmd::kRequestBuddyAdd:
            Net::dispatchReply<Cmd::kRequestBuddyAdd>(this, &UserInfoManager::onRequestBuddyAddReply, header,
                                                      context, reply, replyLength, request, requestLength);
            break;
        default:
            break;
    }
}

// A push answers nothing, so there is neither a request nor a context to pass on, and the handlers
// take only the parsed push.
void UserInfoManager::onS2CPush(const ZefData::ClientPacketHeader& header, const char* body, unsigned length) {
    namespace Cmd = ZefData::Cmd;
    switch (header.cmd()) {
        case Cmd::kUserStatusNotify:
            // Status pushes come in bursts: off the logic thread they are handed over unparsed
            // and parsed there in batches, so that a burst costs neither a parse into a message
            // of its own per push nor freeing on one thread what another allocated.
            if (!ZefTaskManager::TaskPool::getInstance()->IsInThread(ZEF_THREADNAME_COMMON_LOGIC)) {
                queueStatusPushBody(header, body, length);
            } else {
                // Already on the logic thread there is nothing to hand over, so the push is parsed
                // and handled before this call returns.
                Net::dispatchPush<Cmd::kUserStatusNotify>(this, &UserInfoManager::onUserStatusNotifyRequest, header,
                                                          body, length);
            }
            break;
        case Cmd::kUserInfoNotify:
            Net::dispatchPush<Cmd::kUserInfoNotify>(this, &UserInfoManager::onUserInfoNotifyRequest, header, body,
                                                    length);
            break;
        case Cmd::kBuddyNotify:
            Net::dispatchPush<Cmd::kBuddyNotify>(this, &UserInfoManager::onBuddyNotifyRequest, header, body, length);
            break;
        default:
            break;
    }
}

// Handles the outcome of a rename or delete that comes through the sync node. No context comes in
// here although the shared handlers take one, so dispatchSyncedReply has to supply it; a change to
// either handler's signature affects this path and onC2SReply alike.
void UserInfoManager::onSyncRequest(const ZefData::ClientPacketHeader& header, const char* reply,
                                    unsigned replyLength, const char* request, unsigned requestLength) {
    namespace Cmd = ZefData::Cmd;
    switch (header.cmd()) {
        case Cmd::kBuddyRename:
            Net::dispatchSyncedReply<Cmd::kBuddyRename>(this, &UserInfoManager::onBuddyRenameReply, header, reply,
                                                        replyLength, request, requestLength);
            break;
        case Cmd::kBuddyDelete:
            Net::dispatchSyncedReply<Cmd::kBuddyDelete>(this, &UserInfoManager::onBuddyDeleteReply, header, reply,
                                                        replyLength, request, requestLength);
            break;
        default:
            break;
    }
}

// The batch reply handlers call this after their move to the logic thread, so a reply that arrived
// on another thread is traced once, not once per thread.
void UserInfoManager::traceReply(const char* handler, unsigned command, unsigned result, unsigned field6,
                                 unsigned long long context) {
    Logger::LogA(Logger::kTrace, kTag, "typed_rep|handler=%s, cmd=%u, err=%u, f6=%u, ctx=%llu", handler, command,
                 result, field6, context);
}

// The counterpart for pushes, which have no context to print.
void UserInfoManager::tracePush(const char* handler, unsigned command, unsigned result, unsigned field6) {
    Logger::LogA(Logger::kTrace, kTag, "typed_push|handler=%s, cmd=%u, err=%u, f6=%u", handler, command, result,
                 field6);
}

}  // namespace ZefCore
