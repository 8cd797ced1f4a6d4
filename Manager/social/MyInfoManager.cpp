/*
 * Holds the signed-in user's own record, account data and status, and keeps them in step with the
 * server. Login data gives the uid, the database or a full-information reply fills the record and
 * the status stack, and later replies, pushes and relayed requests of the user's other clients
 * update them. Status changes go through the stack, are uploaded, and enter the record when the
 * upload is confirmed, except that going offline is recorded at once. mutex_ guards the records;
 * handlers move to the logic thread first, and signals are emitted after unlocking.
 */
#include "Manager/social/MyInfoManager.h"

#include <algorithm>
#include <functional>
#include <unordered_set>
#include <vector>

#include <boost/make_shared.hpp>

#include "Manager/account/ISessionManager.h"
#include "Manager/media/IAvatarManager.h"
#include "Manager/social/UserRecordCheck.h"
#include "Manager/updates/IStatsManager.h"
#include "host/appinfo/IAppInfoManager.h"
#include "host/basekit/Clock.h"
#include "host/basekit/Logger.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "host/database/IDatabaseManager.h"
#include "host/datamodel/LoginInfo.h"
#include "host/datamodel/UserAppStatus.h"
#include "host/framework/SignalManager2.h"
#include "host/platform/IZefPlatform.h"
#include "runtime/ObjectGetters.h"
#include "runtime/net/PacketDispatch.h"
#include "runtime/signal/NamedSignals.h"
#include "runtime/task/ThreadCheck.h"
#include "runtime/task/TrackedTask.h"
#include "schema/Commands.h"

namespace ZefCore {

namespace {

const char* const kTag = "ZefUserInfo";

// Status values with a meaning here.
constexpr uint32_t kStatusOffline = 0;
// Pushed as a run-mode entry while the away bit is set and popped when it clears.
constexpr uint32_t kStatusAway = 0x2100;
// While this is my status, run-mode and activity pushes are turned into it, so neither going away
// nor starting an application replaces it.
constexpr uint32_t kStatusPinned = 0x2201;
// Pushed for a launched PC application, under that application's id.
constexpr uint32_t kStatusInApp = 0x2203;
// Stands in for a missing or refused saved status; choosing it while offline also asks for a
// reconnect.
constexpr uint32_t kStatusResumed = MyStatusManagement::kDefaultStatus;

// Entry types of the status stack.
constexpr int kTypeChosen = 1;
// Entries of this type come from the away bit alone.
constexpr int kTypeRunMode = 2;
// Shared by applications, which use their own id, and by the offline entry, which uses id 0; a pop
// must name the same id as the push.
constexpr int kTypeActivity = 3;

constexpr unsigned kAppKindPc = 1;
constexpr uint32_t kAppClassPc = 1;
constexpr uint32_t kAppPropertyValue = 10001;
constexpr uint32_t kRoomKeyFirst = 10002;
constexpr uint32_t kRoomKeySecond = 10003;
// Used when the configuration cannot be reached.
constexpr unsigned kDefaultVoiceAppId = 10004;

// Profile change bits.
constexpr unsigned kChangeProfileText1 = 0x1;
// The bits are combined into a mask that travels as the request context and ends up in the update
// signal: a new avatar and a new signature give 0x2 | 0x10 = 0x12. This bit also decides whether
// the remembered login is rewritten.
constexpr unsigned kChangeAvatar = 0x2;
constexpr unsigned kChangeProfileNumber = 0x4;
constexpr unsigned kChangeProfileText2 = 0x8;
constexpr unsigned kChangeSignature = 0x10;

// Statuses a user cannot choose; a stored one resumes as the default.
bool isRefusedChoice(uint32_t status) {
    // Also applied to direct choices in setMyStatus and to statuses relayed from another client.
    // The 0 is kStatusOffline, which is reached through the run mode and not by choice.
    return status == 0 || status == 0x1200 || status == 0x1100 || status == 0x2101;
}

// Seconds until the profile may change again for Kez value n: ((n + 1)^2 - 4) * 750 within
// [600, 432000]. From n = 24 on the formula is past the upper bound, so larger values never
// reach the arithmetic.
int64_t changeCoolDown(uint32_t n) {
    constexpr int64_t kMin = 600;
    constexpr int64_t kMax = 432000;
    if (n >= 24) return kMax;
    const int64_t m = static_cast<int64_t>(n) + 1;
    // Small values fall below the lower bound: n = 0 gives (1 - 4) * 750 = -2250 and is raised to
    // 600. n = 2 gives (9 - 4) * 750 = 3750, and n = 23 gives (576 - 4) * 750 = 429000, the last
    // value under the upper bound.
    const int64_t seconds = (m * m - 4) * 750;
    return std::min(kMax, std::max(kMin, seconds));
}

}  // namespace

// The handlers capture a plain `this`, so each connection made here has to be released before the
// object goes; signals_ collects them for that.
MyInfoManager::MyInfoManager() {
    auto signals = SingletonT<Framework::SignalManager2>::getInstance();
    signals_.add(signals->template connect<void(unsigned int, unsigned int, unsigned int)>(
        NamedSignals::kAppLaunched,
        [this](unsigned int appId, unsigned int second, unsigned int kind) { onAppLaunched(appId, second, kind); },
        "MyInfoManager::onAppLaunched"));
    signals_.add(signals->template connect<void(unsigned int, unsigned int, unsigned int)>(
        NamedSignals::kAppQuit,
        [this](unsigned int appId, unsigned int second, unsigned int kind) { onAppQuit(appId, second, kind); },
        "MyInfoManager::onAppQuit"));
    signals_.add(signals->template connect<void(bool, boost::shared_ptr<Data::VoxhallRoomInfo>)>(
        NamedSignals::kVoxhallRoomJoined,
        [this](bool flag, boost::shared_ptr<Data::VoxhallRoomInfo> room) { onTalkRoomJoined(flag, std::move(room)); },
        "ImUIController::onTalkRoomJoined"));
    signals_.add(signals->template connect<void(unsigned int, uint64_t, bool)>(
        NamedSignals::kTalkRoomLeft,
        [this](unsigned int first, uint64_t second, bool third) { onTalkRoomLeft(first, second, third); },
        "ImUIController::onTalkRoomLeft"));

    attachC2STunnel();
    attachS2CTunnel();
    attachSyncRequestNode();
    attachRunModeObserver();
    attachStateObserver();
}

// Detaches the sources in the reverse order of attaching, then releases the signals, and cancels
// the posted calls last. Cancelling earlier would let a source that is still connected post a new
// call to an object being destroyed.
MyInfoManager::~MyInfoManager() {
    detachStateObserver();
    detachRunModeObserver();
    detachSyncRequestNode();
    detachS2CTunnel();
    detachC2STunnel();
    signals_.release();
    callbacks_.cancelAll();
}

// --- Getters and setters ----------------------------------------------------------------------

bool MyInfoManager::getMyUid(uint64_t& uid) {
    // With no uid the caller's variable is left untouched and the result is false.
    std::lock_guard<std::mutex> lock(mutex_);
    if (myInfo_.uid == 0) return false;
    uid = myInfo_.uid;
    return true;
}

// There is no result to test: before login the caller's string simply keeps what it held.
void MyInfoManager::getMyDisplayName(std::string& name) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (myInfo_.uid != 0) name = myInfo_.getDisplayName();
}

bool MyInfoManager::getMyStatus(unsigned& status) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (myInfo_.uid == 0) return false;
    status = myInfo_.status;
    return true;
}

// Tests `complete` and not the uid, because setLoginData fills in just the uid and status. The
// caller gets its own copy and can read it without the lock.
bool MyInfoManager::getMyUserInfo(boost::shared_ptr<Data::UserInfo>& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!myInfo_.complete) return false;
    out = boost::make_shared<Data::UserInfo>(myInfo_);
    return true;
}

bool MyInfoManager::getMyAccountingInfo(boost::shared_ptr<Data::UserAccountingInfo>& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!accounting_.valid) return false;
    out = boost::make_shared<Data::UserAccountingInfo>(accounting_);
    return true;
}

bool MyInfoManager::getMyKezInfo(boost::shared_ptr<Data::UserKezInfo>& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!kez_.valid) return false;
    out = boost::make_shared<Data::UserKezInfo>(kez_);
    return true;
}

// Counts from the present moment, not from a stored time: with value3 = 2 the answer is now + 3750
// seconds. It is 0 until a Kez record has arrived.
int64_t MyInfoManager::getNextChangeTime() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (kez_.uid == 0) return 0;
    return Clock::wallSeconds() + changeCoolDown(kez_.value3);
}

bool MyInfoManager::getMyAvatarPath(std::wstring& path) {
    uint64_t uid = 0;
    std::string avatarName;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (myInfo_.uid == 0) return false;
        uid = myInfo_.uid;
        avatarName = myInfo_.avatarName;
    }
    // Asked after unlocking: the avatar manager may ask for my uid in turn.
    if (std::shared_ptr<IAvatarManager> avatars = getAvatarManager()) avatars->getUserAvatarPath(uid, avatarName, path);
    // True means that my uid is known; without an avatar manager the path stays as the caller
    // passed it.
    return true;
}

// Written wherever my status is set to offline, just before it is overwritten.
unsigned MyInfoManager::getStatusBeforeOffline() {
    std::lock_guard<std::mutex> lock(mutex_);
    return statusBeforeOffline_;
}

bool MyInfoManager::getAccountInfoFlag() {
    std::lock_guard<std::mutex> lock(mutex_);
    return accountInfoFlag_;
}

// The result tells only about the sending; the answer arrives in onUserAccountInfoGetReply and is
// read through getAccountInfoFlag.
bool MyInfoManager::sendUserAccountInfoGetRequest() {
    return sendEmptyRequest<ZefData::Cmd::kUserAccountInfoGet>(&MyInfoManager::onUserAccountInfoGetReply, 0);
}

bool MyInfoManager::canUploadSticker() {
    std::lock_guard<std::mutex> lock(mutex_);
    // The threshold is read once, and the flag is set before the attempt, so a missing
    // configuration is reported once and the member keeps its earlier value from then on.
    if (!stickerThresholdRead_) {
        stickerThresholdRead_ = true;
        if (std::shared_ptr<Config::IZefConfig> config = getConfig()) {
            config->getUInt(Config::Ids::kStickerUploadMinKez, stickerThreshold_);
        } else {
            ZEF_VERIFY("Failed to get config");
        }
    }
    // The threshold itself is enough; without a valid Kez record the answer is no.
    return kez_.valid && kez_.value3 >= stickerThreshold_;
}

// Hands out the stored pointer and not a copy, unlike the record getters above, so holders share
// one object and must not change it.
void MyInfoManager::getSuspiciousLoginInfo(boost::shared_ptr<ZefData::SuspiciousUserLoginInfo>& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    out = suspiciousLogin_;
}

// Has to run before initFromDatabase, which looks the record up by this uid. A uid of 0 leaves the
// former login data in place.
void MyInfoManager::setLoginData(uint64_t uid, uint32_t status) {
    Logger::LogA(1, kTag, "login_data|uid=%llu", static_cast<unsigned long long>(uid));
    if (uid == 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    myInfo_.uid = uid;
    myInfo_.status = status;
}

void MyInfoManager::setMyAccountingInfo(const ZefData::UserAccountingInfo& info) {
    boost::shared_ptr<Data::UserAccountingInfo> copy;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        accounting_.value = info.accounting_value();
        accounting_.valid = true;
        // Copied under the lock and emitted after it, so that handlers see one consistent record
        // and may call the getters, which lock the same non-recursive mutex.
        copy = boost::make_shared<Data::UserAccountingInfo>(accounting_);
    }
    Logger::LogA(0, kTag, "accounting_info_updated");
    emitNamedSignal<NamedSignals::MyUserAccountingInfoUpdated>(copy);
}

void MyInfoManager::setSuspiciousLoginInfo(const boost::shared_ptr<ZefData::SuspiciousUserLoginInfo>& info) {
    std::lock_guard<std::mutex> lock(mutex_);
    suspiciousLogin_ = info;
}

// For code that does not hold mutex_; it locks by itself and returns 0 while no uid is known.
uint64_t MyInfoManager::myUid() {
    std::lock_guard<std::mutex> lock(mutex_);
    return myInfo_.uid;
}

unsigned MyInfoManager::myStatus() {
    std::lock_guard<std::mutex> lock(mutex_);
    return myInfo_.status;
}

// --- My record ---------------------------------------------------------------------------------

void MyInfoManager::initFromDatabase() {
    std::shared_ptr<Database::IDatabaseManager> database = getDatabaseManager();
    if (!database) {
        ZEF_VERIFY("Failed to get db manager");
        return;
    }
    Data::UserInfo stored;
    // With nothing stored, the status stack is not initialised here and no signal is sent; the
    // full-information reply does both later.
    if (!database->getUserInfo(myUid(), stored)) return;

    boost::shared_ptr<Data::UserInfo> copy;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        myInfo_.setInfo(stored, false);
        Logger::LogA(1, kTag, "init_from_db|uid=%llu", static_cast<unsigned long long>(myInfo_.uid));
        if (!stored.avatarName.empty()) {
            // The remembered login shows the user's avatar once it has one.
            Data::LoginInfo login;
            database->getLoginInfo(myInfo_.uid, login);
            // Only an empty avatar name is filled in; one that is already remembered is kept.
            if (login.avatarName.empty()) database->updateLoginInfoFromUser(myInfo_.uid, stored.avatarName);
        }
        // Until the stack has been initialised sendUserStatusUpdateRequest sends nothing, so this
        // step is what makes status uploads possible.
        statusStack_.init(myInfo_.status, myInfo_.signature);
        copy = boost::make_shared<Data::UserInfo>(myInfo_);
    }
    emitNamedSignal<NamedSignals::MyUserInfoUpdated>(0u, copy, kWholeRecordMask);
}

// Takes my own entry out of the reply, then stores and announces it. The whole list is checked
// first, and a list that fails the check changes nothing.
void MyInfoManager::onUserFullInfoListGetReply(unsigned command, unsigned result, unsigned serverTime,
                                               unsigned long long context,
                                               boost::shared_ptr<ZefData::UserFullInfoListGetReply> reply,
                                               boost::shared_ptr<ZefData::UserFullInfoListGetRequest> request) {
    if (Framework::moveToLogicThread(callbacks_, this, &MyInfoManager::onUserFullInfoListGetReply, command, result,
                                     serverTime, context, reply, request)) {
        return;
    }
    Framework::assertOnLogicThread();
    // Other askers (the user-information cache) use other contexts.
    if (context != kMyFullInfoContext) return;
    if (result != 0) {
        Logger::LogA(3, kTag, "on_usr_full_info_list_rep|err=%u", result);
        return;
    }
    {
        // The uids asked for are handed to the check along with the records, so that the reply can
        // be held against its request.
        const std::unordered_set<uint64_t> asked(request->uids().begin(), request->uids().end());
        Net::RecordCheck check(kTag, command);
        checkFullList(check, reply->full_infos(), &asked);
        if (!check.accepted()) return;
    }
    boost::shared_ptr<Data::UserInfo> copy;
    uint64_t uid = 0;
    for (const ZefData::UserFullInfo& entry : reply->full_infos()) {
        std::lock_guard<std::mutex> lock(mutex_);
        // While no uid is known an entry without one would match: nothing is mine then.
        if (myInfo_.uid == 0 || entry.basic_info().uid() != myInfo_.uid) continue;
        // Record, copy and stack are updated under one lock, so the stack starts from the same
        // status and signature that the signal carries.
        myInfo_.setInfo(entry);
        uid = myInfo_.uid;
        copy = boost::make_shared<Data::UserInfo>(myInfo_);
        statusStack_.init(myInfo_.status, myInfo_.signature);
    }
    // No entry was mine: nothing is saved and no signal is emitted.
    if (!copy) return;

    if (std::shared_ptr<Database::IDatabaseManager> database = getDatabaseManager()) {
        // The whole record is new here, so the avatar name is passed on without testing a change
        // bit, unlike in applyUserInfoUpdateReply.
        database->updateLoginInfoFromUser(uid, copy->avatarName);
        database->saveUserInfo(*copy);
    } else {
        ZEF_VERIFY("Failed to get db manager");
    }
    Logger::LogA(0, kTag, "my_user_info_updated|flag=%u", kWholeRecordMask);
    emitNamedSignal<NamedSignals::MyUserInfoUpdated>(0u, copy, kWholeRecordMask);
}

// --- Profile update ----------------------------------------------------------------------------

void MyInfoManager::updateMyUserInfo(boost::shared_ptr<Data::UserInfo> info) {
    if (Framework::moveToLogicThread(callbacks_, this, &MyInfoManager::updateMyUserInfo, info)) return;
    Framework::assertOnLogicThread();
    if (!info) {
        ZEF_VERIFY("Empty user info");
        return;
    }
    // Held from the first comparison to the sending, so that the request and its mask are built
    // against one state of the record. The record itself is not touched; the reply updates it.
    std::lock_guard<std::mutex> lock(mutex_);
    auto request = boost::make_shared<ZefData::UserInfoUpdateRequest>();
    request->set_uid(myInfo_.uid);
    unsigned mask = 0;
    // An empty profile text 1 or avatar name is never sent; the other fields may be emptied.
    if (info->profileText1 != myInfo_.profileText1 && !info->profileText1.empty()) {
        request->set_profile_text1(info->profileText1);
        mask |= kChangeProfileText1;
    }
    if (info->avatarName != myInfo_.avatarName && !info->avatarName.empty()) {
        request->set_avatar(info->avatarName);
        mask |= kChangeAvatar;
    }
    if (info->profileNumber != myInfo_.profileNumber) {
        request->set_profile_number(info->profileNumber);
        mask |= kChangeProfileNumber;
    }
    if (info->profileText2 != myInfo_.profileText2) {
        request->set_profile_text2(info->profileText2);
        mask |= kChangeProfileText2;
    }
    if (info->signature != myInfo_.signature) {
        request->set_signature(info->signature);
        mask |= kChangeSignature;
    }
    // When nothing differs no request goes out, and so no update signal follows either. The mask
    // is sent as the context, which tells the reply handler what was asked to change.
    if (mask != 0) sendRequest<ZefData::Cmd::kUserInfoUpdate>(&MyInfoManager::onUserInfoUpdateReply, mask, request);
}

void MyInfoManager::onUserInfoUpdateReply(unsigned command, unsigned result, unsigned serverTime,
                                          unsigned long long context,
                                          boost::shared_ptr<ZefData::UserInfoUpdateReply> reply,
                                          boost::shared_ptr<ZefData::UserInfoUpdateRequest> request) {
    if (Framework::moveToLogicThread(callbacks_, this, &MyInfoManager::onUserInfoUpdateReply, command, result,
                                     serverTime, context, reply, request)) {
        return;
    }
    Framework::assertOnLogicThread();
    // The asker learns that its change is not known to have been made.
    if (result == 0 && !acceptUserInfoUpdateReply(command, *reply)) result = Net::kResultRecordRefused;
    // A refused reply goes on with a non-zero result, so the signal still reaches the asker, with
    // an empty record.
    applyUserInfoUpdateReply(result, context, reply);
}

// Serves a profile change made by another client. There is no asker here, so a reply that fails
// the check is dropped without a signal, and the mask has to be worked out, as no context of mine
// belongs to it.
void MyInfoManager::onUserInfoUpdateSynced(unsigned command, unsigned result, unsigned serverTime,
                                           unsigned long long context,
                                           boost::shared_ptr<ZefData::UserInfoUpdateReply> reply,
                                           boost::shared_ptr<ZefData::UserInfoUpdateRequest> request) {
    if (Framework::moveToLogicThread(callbacks_, this, &MyInfoManager::onUserInfoUpdateSynced, command, result,
                                     serverTime, context, reply, request)) {
        return;
    }
    Framework::assertOnLogicThread();
    if (result == 0 && !acceptUserInfoUpdateReply(command, *reply)) return;
    // Another client of mine changed the profile: what changed is what differs from my record.
    const ZefData::UserFullInfo& full = reply->full_info();
    // Must be built before applyUserInfoUpdateReply, which overwrites the record being compared.
    // Unlike in updateMyUserInfo an emptied text counts as a change, since the server already
    // holds it; a new signature alone gives 0x10.
    unsigned mask = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (myInfo_.profileText1 != full.basic_info().profile_text1()) mask |= kChangeProfileText1;
        if (myInfo_.avatarName != full.basic_info().avatar()) mask |= kChangeAvatar;
        if (myInfo_.profileNumber != full.profile_number()) mask |= kChangeProfileNumber;
        if (myInfo_.profileText2 != full.profile_text2()) mask |= kChangeProfileText2;
        if (myInfo_.signature != full.zef_info().signature()) mask |= kChangeSignature;
    }
    applyUserInfoUpdateReply(result, mask, reply);
}

// Accepts a reply only if it carries a full record that passes the checks and bears my uid. Both
// reply paths use it, so a rule added here applies to own and relayed changes alike.
bool MyInfoManager::acceptUserInfoUpdateReply(unsigned command, const ZefData::UserInfoUpdateReply& reply) {
    uint64_t mine = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        mine = myInfo_.uid;
    }
    Net::RecordCheck check(kTag, command);
    // An absent message field reads as a default object in protobuf, so its presence has to be
    // tested separately.
    check.present(reply.has_full_info(), "full_info");
    checkFull(check, reply.full_info());
    // While no uid is known nothing is mine.
    check.same(uidOf(reply.full_info()), mine, "uid");
    return check.accepted();
}

// Common end of both update paths: stores the record on success and emits the signal in either
// case. On failure the copy stays null, so handlers must look at the result first.
void MyInfoManager::applyUserInfoUpdateReply(unsigned result, unsigned long long context,
                                             const boost::shared_ptr<ZefData::UserInfoUpdateReply>& reply) {
    Framework::assertOnLogicThread();
    boost::shared_ptr<Data::UserInfo> copy;
    if (result == 0) {
        const ZefData::UserFullInfo& full = reply->full_info();
        std::lock_guard<std::mutex> lock(mutex_);
        // While no uid is known an entry without one would match: nothing is mine then.
        if (myInfo_.uid != 0 && full.basic_info().uid() == myInfo_.uid) {
            myInfo_.setInfo(full);
            copy = boost::make_shared<Data::UserInfo>(myInfo_);
            if (std::shared_ptr<Database::IDatabaseManager> database = getDatabaseManager()) {
                // The remembered login holds the avatar name, so it needs rewriting only when the
                // avatar bit is set.
                if (context & kChangeAvatar) database->updateLoginInfoFromUser(myInfo_.uid, copy->avatarName);
                database->saveUserInfo(*copy);
            } else {
                ZEF_VERIFY("Failed to get db manager");
            }
        }
    } else if (result != Net::kResultRecordRefused) {
        Logger::LogA(3, kTag, "on_user_info_upd_rep|err=%u", result);
    }
    Logger::LogA(0, kTag, "my_ser_info_updated|flag=%llu", context);
    // The context is 64 bits wide and the mask sits in its lower half, which is what the signal
    // passes on.
    emitNamedSignal<NamedSignals::MyUserInfoUpdated>(result, copy, static_cast<unsigned>(context & 0xffffffffULL));
}

// --- Account information, Kez and accounting ---------------------------------------------------

void MyInfoManager::onUserAccountInfoGetReply(unsigned command, unsigned result, unsigned serverTime,
                                              unsigned long long context,
                                              boost::shared_ptr<ZefData::UserAccountInfoGetReply> reply,
                                              boost::shared_ptr<ZefData::EmptyPacket> request) {
    if (Framework::moveToLogicThread(callbacks_, this, &MyInfoManager::onUserAccountInfoGetReply, command, result,
                                     serverTime, context, reply, request)) {
        return;
    }
    Framework::assertOnLogicThread();
    // A failed request keeps the flag of the last successful reply.
    if (result != 0) return;
    std::lock_guard<std::mutex> lock(mutex_);
    // Either field sets the flag; a later reply with both unset clears it again.
    accountInfoFlag_ = reply->field5() || reply->field7();
}

// Replaces the Kez record, on which canUploadSticker and getNextChangeTime depend, so both answer
// differently as soon as this has run.
void MyInfoManager::onUserKezInfoNotifyRequest(unsigned command, unsigned result, unsigned serverTime,
                                               boost::shared_ptr<ZefData::UserKezInfoNotifyRequest> push) {
    if (Framework::moveToLogicThread(callbacks_, this, &MyInfoManager::onUserKezInfoNotifyRequest, command, result,
                                     serverTime, push)) {
        return;
    }
    Framework::assertOnLogicThread();
    if (result != 0) {
        Logger::LogA(3, kTag, "on_usr_kez_info_list_get_rep|err=%u", result);
        return;
    }
    boost::shared_ptr<Data::UserKezInfo> copy;
    {
        // The uid is checked and the record stored under one lock, so my uid cannot change between
        // the two.
        std::lock_guard<std::mutex> lock(mutex_);
        // Only a record of mine; while no uid is known, none is.
        if (!Net::RecordCheck(kTag, command)
                 .present(push->has_kez_info(), "kez_info")
                 .same(push->kez_info().uid(), myInfo_.uid, "uid")
                 .accepted()) {
            return;
        }
        kez_.setInfo(push->kez_info());
        copy = boost::make_shared<Data::UserKezInfo>(kez_);
    }
    Logger::LogA(0, kTag, "my_kez_info_updated");
    emitNamedSignal<NamedSignals::MyUserKezUnfoUpdated>(copy);
}

void MyInfoManager::onUserAccountingInfoNotifyRequest(unsigned command, unsigned result, unsigned serverTime,
                                                      boost::shared_ptr<ZefData::UserAccountingInfoNotifyRequest> push) {
    if (Framework::moveToLogicThread(callbacks_, this, &MyInfoManager::onUserAccountingInfoNotifyRequest, command,
                                     result, serverTime, push)) {
        return;
    }
    Framework::assertOnLogicThread();
    if (result != 0) {
        Logger::LogA(3, kTag, "on_usr_kez_info_list_get_rep|err=%u", result);
        return;
    }
    // A push without the record leaves the stored value and its valid mark as they were, and emits
    // nothing.
    if (!push->has_accounting_info()) return;
    boost::shared_ptr<Data::UserAccountingInfo> copy;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Stores and announces the value in the same way as setMyAccountingInfo, so listeners need
        // not know which of the two brought it.
        accounting_.value = push->accounting_info().accounting_value();
        accounting_.valid = true;
        copy = boost::make_shared<Data::UserAccountingInfo>(accounting_);
    }
    Logger::LogA(0, kTag, "my_kez_info_updated");
    emitNamedSignal<NamedSignals::MyUserAccountingInfoUpdated>(copy);
}

// --- Dispatch ----------------------------------------------------------------------------------

void MyInfoManager::onC2SReply(const ZefData::ClientPacketHeader& header, unsigned long long context,
                               const char* reply, unsigned replyLength, const char* request, unsigned requestLength) {
    // Picks the typed handler by command number; a command not listed is ignored. A new request
    // type of this manager needs a case here, or its reply is dropped.
    switch (header.cmd()) {
        case ZefData::Cmd::kUserFullInfoListGet:
            Net::dispatchReply<ZefData::Cmd::kUserFullInfoListGet>(this, &MyInfoManager::onUserFullInfoListGetReply,
                                                                   header, context, reply, replyLength, request,
                                                                   requestLength);
            break;
        case ZefData::Cmd::kUserStatusUpdate:
            Net::dispatchReply<ZefData::Cmd::kUserStatusUpdate>(this, &MyInfoManager::onUserStatusUpdateReply, header,
                                                                context, reply, replyLength, request, requestLength);
            break;
        case ZefData::Cmd::kUserInfoUpdate:
            Net::dispatchReply<ZefData::Cmd::kUserInfoUpdate>(this, &MyInfoManager::onUserInfoUpdateReply, header,
                                                              context, reply, replyLength, request, requestLength);
            break;
        case ZefData::Cmd::kUserAccountInfoGet:
            Net::dispatchReply<ZefData::Cmd::kUserAccountInfoGet>(this, &MyInfoManager::onUserAccountInfoGetReply,
                                                                  header, context, reply, replyLength, request,
                                                                  requestLength);
            break;
        default:
            break;
    }
}

void MyInfoManager::onS2CPush(const ZefData::ClientPacketHeader& header, const char* body, unsigned length) {
    // Pushes have no request and no context, so their handlers take fewer arguments than the reply
    // handlers.
    switch (header.cmd()) {
        case ZefData::Cmd::kUserKezInfoNotify:
            Net::dispatchPush<ZefData::Cmd::kUserKezInfoNotify>(this, &MyInfoManager::onUserKezInfoNotifyRequest, header,
                                                                body, length);
            break;
        case ZefData::Cmd::kUserAccountingInfoNotify:
            Net::dispatchPush<ZefData::Cmd::kUserAccountingInfoNotify>(
                this, &MyInfoManager::onUserAccountingInfoNotifyRequest, header, body, length);
            break;
        default:
            break;
    }
}

// Takes the exchanges of the user's other clients. They go to the Synced handlers and not to the
// reply handlers, which would treat a foreign failure as their own and restore this client's stack
// entry.
void MyInfoManager::onSyncRequest(const ZefData::ClientPacketHeader& header, const char* reply, unsigned replyLength,
                                  const char* request, unsigned requestLength) {
    switch (header.cmd()) {
        case ZefData::Cmd::kUserStatusUpdate:
            Net::dispatchSyncedReply<ZefData::Cmd::kUserStatusUpdate>(this, &MyInfoManager::onUserStatusUpdateSynced,
                                                                      header, reply, replyLength, request,
                                                                      requestLength);
            break;
        case ZefData::Cmd::kUserInfoUpdate:
            Net::dispatchSyncedReply<ZefData::Cmd::kUserInfoUpdate>(this, &MyInfoManager::onUserInfoUpdateSynced,
                                                                    header, reply, replyLength, request,
                                                                    requestLength);
            break;
        default:
            break;
    }
}

// --- Status --------------------------------------------------------------------------------------

void MyInfoManager::setMyStatus(unsigned status) {
    if (Framework::moveToLogicThread(callbacks_, this, &MyInfoManager::setMyStatus, status)) return;
    Framework::assertOnLogicThread();
    // Refused before the stack is touched, so a refused value neither adds an entry nor causes an
    // upload.
    if (isRefusedChoice(status)) return;
    pushStatus(status, kTypeChosen, 0);
}

// Puts a status on the stack and uploads what the stack then holds as current. `status` stays what
// the caller asked for, while `s` is what is pushed and may have become the pinned one.
void MyInfoManager::pushStatus(unsigned status, int type, unsigned appId) {
    Framework::assertOnLogicThread();
    const unsigned mine = myStatus();
    unsigned s = status;
    if (type != kTypeChosen && mine == kStatusPinned) s = kStatusPinned;
    const unsigned current = statusStack_.getCurrentData();
    Logger::LogA(1, kTag, "push_status|cur=%u, type=%d, sta=%u, app=%u", current, type, s, appId);
    // A status equal to the current one adds no entry, so repeated pushes do not pile up.
    if (current != s) statusStack_.push(type, s, appId);
    // Read again because the stack decides which entry is current, and that need not be the one
    // just pushed.
    const unsigned c = statusStack_.getCurrentData();

    // Activity changes are uploaded even when the status stays the same, because the request also
    // carries the application list, which may have changed.
    if (type == kTypeActivity) {
        if (status == kStatusOffline && mine != kStatusOffline) {
            std::lock_guard<std::mutex> lock(mutex_);
            statusBeforeOffline_ = myInfo_.status;
            myInfo_.status = kStatusOffline;
        }
        sendUserStatusUpdateRequest(c);
        return;
    }
    // For the other types nothing but the status can have changed, so an equal one needs no
    // upload.
    if (mine == c) return;
    // Choosing the default status while offline is taken as the wish to come back online, so the
    // reconnect is asked for before the status is sent.
    if (type == kTypeChosen && mine == kStatusOffline && status == kStatusResumed) reconnectNow();
    sendUserStatusUpdateRequest(c);
}

// Builds the upload from the given status and the PC applications in the record. My own status is
// not changed here; takeUploadedStatus does that once the server has answered.
void MyInfoManager::sendUserStatusUpdateRequest(unsigned status) {
    Framework::assertOnLogicThread();
    auto request = boost::make_shared<ZefData::UserStatusUpdateRequest>();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Before login (no uid, no stack) there is nothing of mine to announce.
        if (myInfo_.uid == 0 || statusStack_.empty()) {
            Logger::LogA(1, kTag, "status_upload_skipped|uid=%llu, sta=%u",
                         static_cast<unsigned long long>(myInfo_.uid), status);
            return;
        }
        ZefData::UserStatus* entry = request->mutable_status();
        entry->set_uid(myInfo_.uid);
        entry->set_online_status(status);
        // The PC list is added even if there are no applications, so the request then carries an
        // empty list instead of none.
        ZefData::UserAppStatusList* list = entry->add_app_status_lists();
        list->set_app_class(kAppClassPc);
        for (const auto& app : myInfo_.pcAppStatuses) {
            if (!app) continue;
            ZefData::UserAppStatus* item = list->add_app_statuses();
            item->set_app_id(app->appId);
            item->set_app_data(app->getPropertyData());
        }
    }
    // Sent after the block above has released mutex_; the request is complete by then and no
    // longer depends on the record.
    sendRequest<ZefData::Cmd::kUserStatusUpdate>(&MyInfoManager::onUserStatusUpdateReply, 0, request);
}

void MyInfoManager::onUserStatusUpdateReply(unsigned command, unsigned result, unsigned serverTime,
                                            unsigned long long context, boost::shared_ptr<ZefData::EmptyPacket> reply,
                                            boost::shared_ptr<ZefData::UserStatusUpdateRequest> request) {
    if (Framework::moveToLogicThread(callbacks_, this, &MyInfoManager::onUserStatusUpdateReply, command, result,
                                     serverTime, context, reply, request)) {
        return;
    }
    Framework::assertOnLogicThread();
    // Stays 0 on failure, so the signal then carries the error with status 0, which is not to be
    // read as my new status.
    unsigned s = 0;
    if (result == 0) {
        // The reply is an empty packet, so the confirmed status is taken from the request that
        // belongs to it. A request for another uid ends here without a signal.
        if (!takeUploadedStatus(command, *request, s)) return;
    } else {
        Logger::LogA(3, kTag, "on_usr_status_upd_rep|err=%u", result);
        // Undoes the stack change behind the failed upload, so that the stack does not keep a
        // status the server did not take.
        statusStack_.restoreSavedEntry();
    }
    Logger::LogA(0, kTag, "my_user_status_updated|status=%u", s);
    emitNamedSignal<NamedSignals::MyUserStatusUpdated>(result, s);
}

void MyInfoManager::onUserStatusUpdateSynced(unsigned command, unsigned result, unsigned serverTime,
                                             unsigned long long context,
                                             boost::shared_ptr<ZefData::EmptyPacket> reply,
                                             boost::shared_ptr<ZefData::UserStatusUpdateRequest> request) {
    if (Framework::moveToLogicThread(callbacks_, this, &MyInfoManager::onUserStatusUpdateSynced, command, result,
                                     serverTime, context, reply, request)) {
        return;
    }
    Framework::assertOnLogicThread();
    if (result != 0) {
        // The other client puts back what its own upload popped; the server kept my status, and
        // this client's stack and its saved entry have nothing to do with that upload.
        Logger::LogA(1, kTag, "on_usr_status_upd_rep|err=%u, synced=1", result);
        return;
    }
    unsigned s = 0;
    // My status follows the relayed one in every accepted case, even when the test below keeps it
    // from becoming the choice on the stack.
    if (!takeUploadedStatus(command, *request, s)) return;
    // What the user chose there is the choice here too, so that the entries above mine fall back
    // to it and never upload an older choice over it. Run-mode and activity statuses are that
    // client's own.
    if (!isRefusedChoice(s) && s != kStatusAway && s != kStatusInApp && statusStack_.replaceChosen(s)) {
        Logger::LogA(1, kTag, "status_chosen_elsewhere|sta=%u", s);
    }
    Logger::LogA(0, kTag, "my_user_status_updated|status=%u", s);
    emitNamedSignal<NamedSignals::MyUserStatusUpdated>(result, s);
}

// Moves the status of a confirmed upload into the record. `status` is written only when the uid
// matches, so callers must not use it after a false result.
bool MyInfoManager::takeUploadedStatus(unsigned command, const ZefData::UserStatusUpdateRequest& request,
                                       unsigned& status) {
    uint64_t mine = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        mine = myInfo_.uid;
    }
    // A relayed request is the server's word as much as a reply: my status only.
    if (!Net::RecordCheck(kTag, command).same(request.status().uid(), mine, "uid").accepted()) return false;
    status = request.status().online_status();
    std::lock_guard<std::mutex> lock(mutex_);
    myInfo_.status = status;
    return true;
}

// Acts on changes of the bits, not on their values, so a call that changes neither does nothing.
// The branches exclude each other and the away bit is looked at before the connection bit.
void MyInfoManager::onRunModeChanged(uint32_t oldMode, uint32_t newMode) {
    if (Framework::moveToLogicThread(callbacks_, this, &MyInfoManager::onRunModeChanged, oldMode, newMode)) return;
    Framework::assertOnLogicThread();
    const bool wasAway = (oldMode & Framework::kRunModeAway) != 0;
    const bool isAway = (newMode & Framework::kRunModeAway) != 0;
    const bool wasOffline = (oldMode & Framework::kRunModeDisconnected) != 0;
    const bool isOffline = (newMode & Framework::kRunModeDisconnected) != 0;
    if (!wasAway && isAway) {
        pushStatus(kStatusAway, kTypeRunMode, 0);
    } else if (wasAway && !isAway) {
        bool changed = false;
        statusStack_.pop(kTypeRunMode, 0, changed);
        Logger::LogA(1, kTag, "pop_status|type=%d, app=%u, nc=%d", kTypeRunMode, 0u, changed ? 1 : 0);
        const unsigned current = statusStack_.getCurrentData();
        // Uploads only if the pop changed the current entry and the result differs from my status.
        // If the away entry was covered by another one, nothing visible has changed.
        if (changed && myStatus() != current) sendUserStatusUpdateRequest(current);
    } else if (!wasOffline && isOffline) {
        pushOfflineStatus();
    } else if (wasOffline && !isOffline) {
        tryUpdateStatusWhenReconnected();
    }
}

// Records the loss of the connection locally, without an upload. The entry uses application id 0,
// which tryUpdateStatusWhenReconnected names to pop it again.
void MyInfoManager::pushOfflineStatus() {
    Framework::assertOnLogicThread();
    const unsigned current = statusStack_.getCurrentData();
    Logger::LogA(1, kTag, "push_status|cur=%u, type=%d, sta=%u, app=%u", current, kTypeActivity, kStatusOffline, 0u);
    if (current != kStatusOffline) statusStack_.push(kTypeActivity, kStatusOffline, 0);
    std::lock_guard<std::mutex> lock(mutex_);
    // The old status has to be saved before the next line overwrites it.
    statusBeforeOffline_ = myInfo_.status;
    myInfo_.status = kStatusOffline;
}

void MyInfoManager::tryUpdateStatusWhenReconnected() {
    Framework::assertOnLogicThread();
    bool changed = false;
    // Removes the offline entry and leaves the entries of running applications, which carry their
    // own ids.
    statusStack_.pop(kTypeActivity, 0, changed);
    Logger::LogA(1, kTag, "pop_status|type=%d, app=%u, nc=%d", kTypeActivity, 0u, changed ? 1 : 0);
    const unsigned c = statusStack_.getCurrentData();
    if (c == kStatusOffline) ZEF_VERIFY("Should not be offline");
    reconnectNow();
    // Sent without comparing statuses: my record still says offline and returns to the real status
    // only through the reply.
    sendUserStatusUpdateRequest(c);
}

void MyInfoManager::reconnectNow() {
    if (std::shared_ptr<ISessionManager> session = getSessionManager()) session->reconnectNow();
}

void MyInfoManager::onAppStateChanged(Zef::AppState oldState, Zef::AppState newState) {
    if (Framework::moveToLogicThread(callbacks_, this, &MyInfoManager::onAppStateChanged, oldState, newState)) return;
    Framework::assertOnLogicThread();
    // Only the step from signing in to running restores the saved status; other state changes pass
    // without effect.
    if (oldState != Zef::kAppStateSigningIn || newState != Zef::kAppStateRunning) return;
    // Set beforehand, so the default stands when there is no configuration. A saved value of
    // 0x1200, for example, is read and then replaced by the default below.
    uint32_t status = kStatusResumed;
    if (std::shared_ptr<Config::IZefConfig> config = getConfig()) {
        config->getUInt(Config::Ids::kSavedPresenceStatus, status);
    }
    if (isRefusedChoice(status)) status = kStatusResumed;
    // Goes the way of a user's choice, so the restored status becomes the chosen entry to which
    // away and in-application entries fall back.
    setMyStatus(status);

    if (std::shared_ptr<IStatsManager> stats = getStatsManager()) {
        stats->recordString("Login", "Info", 13, std::string(), static_cast<unsigned>(Clock::wallSeconds()));
    } else {
        Logger::LogA(3, "ZefStats", "invalid_stat_mgr");
    }
}

// --- Applications and voice rooms ----------------------------------------------------------------

void MyInfoManager::onAppLaunched(unsigned appId, unsigned second, unsigned kind) {
    if (Framework::moveToLogicThread(callbacks_, this, &MyInfoManager::onAppLaunched, appId, second, kind)) return;
    Framework::assertOnLogicThread();
    if (kind != kAppKindPc) return;
    // Stays 0 when there is no application manager to ask; the property is set in any case.
    uint32_t value = 0;
    if (std::shared_ptr<ZefGame::IAppInfoManager> apps = getAppInfoManager()) apps->getAppProperty(appId, value);
    boost::shared_ptr<Data::UserAppStatus> app = Data::UserAppStatus::create(appId, kAppClassPc);
    app->setProperty(kAppPropertyValue, value);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Must come before pushStatus, whose upload reads the application list from the record;
        // the other way round the new application would be missing from it.
        myInfo_.addUserPcAppStatus(app);
    }
    pushStatus(kStatusInApp, kTypeActivity, appId);
}

void MyInfoManager::onAppQuit(unsigned appId, unsigned second, unsigned kind) {
    if (Framework::moveToLogicThread(callbacks_, this, &MyInfoManager::onAppQuit, appId, second, kind)) return;
    Framework::assertOnLogicThread();
    // The same filter as at launch, so that only applications which were added are taken off
    // again.
    if (kind != kAppKindPc) return;
    popActivityAndUpload(appId);
}

// The counterpart of a launch or a joined room: takes the application out of the record, pops its
// entry if there is one, and uploads. The upload does not depend on `changed`, since the shorter
// list has to be announced even when the status stays the same.
void MyInfoManager::popActivityAndUpload(unsigned appId) {
    Framework::assertOnLogicThread();
    {
        std::lock_guard<std::mutex> lock(mutex_);
        myInfo_.removeUserPcAppStatus(appId);
    }
    bool changed = false;
    statusStack_.pop(kTypeActivity, appId, changed);
    Logger::LogA(1, kTag, "pop_status|type=%d, app=%u, nc=%d", kTypeActivity, appId, changed ? 1 : 0);
    sendUserStatusUpdateRequest(statusStack_.getCurrentData());
}

unsigned MyInfoManager::voiceAppId() {
    Framework::assertOnLogicThread();
    // Read once and then kept, so joining and leaving a room name the same application even if the
    // configuration changes in between. The logic thread alone uses these members, which is why no
    // lock is taken.
    if (!voiceAppIdRead_) {
        voiceAppIdRead_ = true;
        uint32_t id = kDefaultVoiceAppId;
        if (std::shared_ptr<Config::IZefConfig> config = getConfig()) {
            config->getUInt(Config::Ids::kVoiceRoomAppId, id);
        } else {
            ZEF_VERIFY("Failed to get config");
        }
        voiceAppId_ = id;
    }
    return voiceAppId_;
}

void MyInfoManager::onTalkRoomJoined(bool flag, boost::shared_ptr<Data::VoxhallRoomInfo> room) {
    if (Framework::moveToLogicThread(callbacks_, this, &MyInfoManager::onTalkRoomJoined, flag, room)) return;
    Framework::assertOnLogicThread();
    if (!room) {
        ZEF_VERIFY("Empty voice room");
        return;
    }
    const unsigned voiceId = voiceAppId();
    boost::shared_ptr<Data::UserAppStatus> app = Data::UserAppStatus::create(voiceId, kAppClassPc);
    // The two keys identify the room within the application status and go out with its property
    // data in the upload.
    app->setProperty64(kRoomKeyFirst, room->firstKey);
    app->setProperty64(kRoomKeySecond, room->secondKey);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        myInfo_.addUserPcAppStatus(app);
    }
    // The stack's own current status: the room adds no entry, only the application list changes.
    // (My status may lag behind the stack while an upload is under way; an entry with it would
    // stay behind with nothing to pop it.)
    pushStatus(statusStack_.getCurrentData(), kTypeActivity, voiceId);
    // Emitted as soon as the upload has been handed over, without waiting for its reply; the list
    // in the record is already up to date.
    emitMyAppStatusesUpdated();
}

// The arguments are not used beyond the move to the logic thread: the voice application is removed
// by its id, whichever room was left.
void MyInfoManager::onTalkRoomLeft(unsigned first, uint64_t second, bool third) {
    if (Framework::moveToLogicThread(callbacks_, this, &MyInfoManager::onTalkRoomLeft, first, second, third)) return;
    Framework::assertOnLogicThread();
    popActivityAndUpload(voiceAppId());
    emitMyAppStatusesUpdated();
}

void MyInfoManager::emitMyAppStatusesUpdated() {
    // myUid locks mutex_, so callers must have released it before they come here.
    emitNamedSignal<NamedSignals::UserAppStatusesUpdated>(std::vector<uint64_t>{myUid()});
}

}  // namespace ZefCore
