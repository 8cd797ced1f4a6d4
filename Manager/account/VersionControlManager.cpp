/*
 * Remembers which version of each list this machine holds, and uses the server's login info to
 * fetch what has fallen behind. Versions by kind and counters by kind and id sit in two maps, each
 * under its own mutex and written through to the database when changed. initFromDatabase has to
 * run before the login info is handled, or stored lists look absent and are requested again. The
 * login info reply is moved to the logic thread and then passed through a row of steps, which hand
 * its parts to other managers or send requests of their own.
 */
#include "Manager/account/VersionControlManager.h"

#include <string>
#include <unordered_set>
#include <vector>

#include <boost/make_shared.hpp>

#include "Manager/account/ISettingsManager.h"
#include "Manager/social/IDiscussionManager.h"
#include "Manager/social/IMyInfoManager.h"
#include "Manager/social/ITagManager.h"
#include "Manager/social/IUserInfoManager.h"
#include "host/autotask/IAutoTaskManager.h"
#include "host/basekit/Logger.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "host/database/IDatabaseManager.h"
#include "host/datamodel/UserInfo.h"
#include "runtime/ObjectGetters.h"
#include "runtime/autotask/AutoTaskNames.h"
#include "runtime/net/PacketDispatch.h"
#include "runtime/net/RecordCheck.h"
#include "runtime/task/ThreadCheck.h"
#include "runtime/task/TrackedTask.h"
#include "schema/Commands.h"
#include "schema/ZefData.pb.h"

namespace ZefCore {

namespace {

// The context of the own-record request, by which the my-info manager knows its replies.
constexpr unsigned long long kMyFullInfoContext = 5;

}  // namespace

VersionControlManager::VersionControlManager() { attachC2STunnel(); }

VersionControlManager::~VersionControlManager() {
    // Detaching comes first so that no new reply can queue a callback after the cancel.
    detachC2STunnel();
    callbacks_.cancelAll();
}

void VersionControlManager::requestLoginInfo() {
    sendEmptyRequest<ZefData::Cmd::kLoginInfoGet>(&VersionControlManager::onLoginInfoGetReply, 0);
}

template <class Reply, class Request>
void VersionControlManager::onForwardedRequestFailed(unsigned command, unsigned result, unsigned /*serverTime*/,
                                                     unsigned long long /*context*/, boost::shared_ptr<Reply> /*reply*/,
                                                     boost::shared_ptr<Request> /*request*/) {
    // Passed as the handler for requests whose commands have no case in onC2SReply, so a normal
    // reply to them is not processed in this class. It has the shape of a typed handler because
    // the send methods expect one, but it changes no state.
    Logger::LogA(2, "ZefMain", "forwarded_req_failed|cmd=%u, err=%u", command, result);
}

void VersionControlManager::initFromDatabase() {
    std::shared_ptr<Database::IDatabaseManager> database = getDatabaseManager();
    if (!database) return;
    {
        // The inner block releases this mutex before the records mutex is taken. No method here
        // holds both at once, so the two need no fixed order; keep it that way when adding code.
        std::lock_guard<std::mutex> lock(versionsMutex_);
        database->getListVersions(versions_);
    }
    std::vector<Data::ListVersionInfo> loaded;
    std::lock_guard<std::mutex> lock(recordsMutex_);
    database->getListVersionInfos(loaded);
    // Keys as stored; a key met twice keeps the record loaded first.
    for (const Data::ListVersionInfo& record : loaded) records_.emplace(RecordKey(record.kind, record.id), record);
}

unsigned VersionControlManager::getListVersion(unsigned kind) {
    std::lock_guard<std::mutex> lock(versionsMutex_);
    auto it = versions_.find(kind);
    // 0 means that no version is known. An absent kind and a stored 0 look alike to callers, and
    // syncClientSettings requests the list in either case.
    return it == versions_.end() ? 0 : it->second;
}

void VersionControlManager::setListVersion(unsigned kind, unsigned version) {
    std::shared_ptr<Database::IDatabaseManager> database = getDatabaseManager();
    // The database is written under the same lock as memory, so two writers leave it holding
    // the value memory holds; otherwise a restart could start from an older version.
    std::lock_guard<std::mutex> lock(versionsMutex_);
    // The version is stored as given, even when it is lower than the old one; a caller that wants
    // it only to rise must compare first. Without a database the change lasts until the process
    // ends.
    versions_[kind] = version;
    if (database) database->saveListVersion(kind, version);
}

// Gives out a copy, so the caller can read it without the lock and cannot alter the stored record.
// When nothing is found, out keeps its old value and the result is false.
bool VersionControlManager::getListVersionInfo(int kind, uint64_t id, boost::shared_ptr<Data::ListVersionInfo>& out) {
    std::lock_guard<std::mutex> lock(recordsMutex_);
    auto it = records_.find(keyOf(kind, id));
    if (it == records_.end()) return false;
    out = boost::make_shared<Data::ListVersionInfo>(it->second);
    return true;
}

void VersionControlManager::setListVersionInfo(int kind, uint64_t id, boost::shared_ptr<Data::ListVersionInfo> record) {
    if (!record) {
        ZEF_VERIFY("Empty list version record");
        return;
    }
    std::shared_ptr<Database::IDatabaseManager> database = getDatabaseManager();
    const RecordKey key = keyOf(kind, id);
    std::lock_guard<std::mutex> lock(recordsMutex_);
    // operator[] creates a missing record, so this one path serves both insert and update.
    Data::ListVersionInfo& stored = records_[key];
    // Kind and id are taken from the key, not from the record passed in, whose own two fields are
    // ignored. The database row therefore carries the same key as the map entry.
    stored.id = key.second;
    stored.kind = key.first;
    stored.firstCounter = record->firstCounter;
    stored.secondCounter = record->secondCounter;
    stored.thirdCounter = record->thirdCounter;
    if (database) database->saveListVersionInfo(stored);
}

void VersionControlManager::removeListVersionInfo(int kind, uint64_t id) {
    std::shared_ptr<Database::IDatabaseManager> database = getDatabaseManager();
    const RecordKey key = keyOf(kind, id);
    std::lock_guard<std::mutex> lock(recordsMutex_);
    // Erasing an absent key does nothing, and the delete still goes to the database, so a row that
    // exists just there is removed as well.
    records_.erase(key);
    // The argument order is id, then kind: the reverse of this method's own parameters.
    if (database) database->deleteListVersionInfo(key.second, key.first);
}

void VersionControlManager::onC2SReply(const ZefData::ClientPacketHeader& header, unsigned long long context,
                                       const char* reply, unsigned replyLength, const char* request,
                                       unsigned requestLength) {
    switch (header.cmd()) {
        case ZefData::Cmd::kLoginInfoGet:
            Net::dispatchReply<ZefData::Cmd::kLoginInfoGet>(this, &VersionControlManager::onLoginInfoGetReply, header,
                                                           context, reply, replyLength, request, requestLength);
            break;
        default:
            break;
    }
}

void VersionControlManager::onLoginInfoGetReply(unsigned command, unsigned result, unsigned serverTime,
                                                unsigned long long context,
                                                boost::shared_ptr<ZefData::LoginInfoGetReply> reply,
                                                boost::shared_ptr<ZefData::EmptyPacket> request) {
    if (Framework::moveToLogicThread(callbacks_, this, &VersionControlManager::onLoginInfoGetReply, command, result,
                                     serverTime, context, reply, request)) {
        return;
    }
    Framework::assertOnLogicThread();
    if (result != 0) {
        Logger::LogA(3, "ZefMain", "on_login_info_get_rep|err=%u", result);
        return;
    }
    if (!reply) return;
    // Each step tests the fields and managers it needs and returns for itself alone. A refused
    // region or an absent manager does not keep the later steps from running.
    applyRegion(*reply);
    applyAccountingInfo(*reply);
    applyServerSetting(*reply);
    syncTagLists(*reply);
    refreshMyFullInfo(*reply);
    syncBuddyList(*reply);
    syncServerSettings();
    syncClientSettings(*reply);
    syncDiscussions(*reply);
    applySuspiciousLoginInfo(*reply);
}

void VersionControlManager::applyRegion(const ZefData::LoginInfoGetReply& reply) {
    if (!reply.has_region()) return;
    // A region that fails the check leaves the config and the settings as they were.
    if (!Net::RecordCheck("ZefMain", ZefData::Cmd::kLoginInfoGet)
             .text(reply.region(), Net::RecordLimits::kNameBytes, "region")
             .accepted()) {
        return;
    }
    if (std::shared_ptr<Config::IZefConfig> config = getConfig()) {
        config->setString(Config::Ids::kRealRegion, reply.region());
        config->setRegion(reply.region());
        Logger::LogA(1, "VersionControlManager", "update_region|rrg=%s", reply.region().c_str());
    }
    // reloadRegion gets no value and loads the region by itself, so it has to come after the
    // config is written; called earlier it could pick up the old one.
    if (std::shared_ptr<ISettingsManager> settings = getSettingsManager()) settings->reloadRegion();
}

void VersionControlManager::applyAccountingInfo(const ZefData::LoginInfoGetReply& reply) {
    if (!reply.has_accounting_info()) return;
    if (std::shared_ptr<IMyInfoManager> myInfo = getMyInfoManager()) myInfo->setMyAccountingInfo(reply.accounting_info());
}

void VersionControlManager::applyServerSetting(const ZefData::LoginInfoGetReply& reply) {
    std::shared_ptr<AutoTask::IAutoTaskManager> autoTasks = getAutoTaskManager();
    // Presence is tested at both levels because an absent protobuf message reads as one full of
    // defaults, and the heartbeat task would then be configured with those.
    if (!autoTasks || !reply.has_server_setting() || !reply.server_setting().has_heartbeat_setting()) return;
    autoTasks->configureTask(AutoTaskNames::kHeartbeat, reply.server_setting().heartbeat_setting());
}

void VersionControlManager::syncTagLists(const ZefData::LoginInfoGetReply& reply) {
    if (std::shared_ptr<ITagManager> tags = getTagManager()) {
        // Both versions are passed on without a comparison here; what to fetch is left to the tag
        // manager.
        tags->syncTagList(reply.tag_list_version(), reply.relation_list_version());
    }
}

void VersionControlManager::refreshMyFullInfo(const ZefData::LoginInfoGetReply& reply) {
    std::shared_ptr<IMyInfoManager> myInfo = getMyInfoManager();
    if (!myInfo) return;
    uint64_t uid = 0;
    boost::shared_ptr<Data::UserInfo> mine;
    if (myInfo->getMyUserInfo(mine) && mine) {
        // All four conditions must hold to skip the request. With stored versions 7 and 4, a reply
        // of 7 and 4 or of 6 and 4 is up to date, while 7 and 5 is not. A record that is
        // incomplete or lacks its second part is fetched whatever the versions say.
        const bool upToDate = mine->complete && mine->hasZefInfo && reply.my_basic_version() <= mine->basicVersion &&
                              reply.my_zef_version() <= mine->zefVersion;
        if (upToDate) return;
        // The uid comes from the stored record when there is one, and otherwise from getMyUid. If
        // that fails too there is nobody to ask for, and no request is sent.
        uid = mine->uid;
    } else if (!myInfo->getMyUid(uid)) {
        return;
    }
    auto request = boost::make_shared<ZefData::UserFullInfoListGetRequest>();
    request->add_uids(uid);
    sendRequest<ZefData::Cmd::kUserFullInfoListGet>(
        &VersionControlManager::onForwardedRequestFailed<ZefData::UserFullInfoListGetReply,
                                                         ZefData::UserFullInfoListGetRequest>,
        kMyFullInfoContext, request);
}

void VersionControlManager::syncBuddyList(const ZefData::LoginInfoGetReply& reply) {
    boost::shared_ptr<Data::ListVersionInfo> buddies;
    const bool stored = getListVersionInfo(1, 0, buddies) && buddies;
    // The uid list is fetched when there is no record, when its counter is 0, or when the server's
    // version is higher. With 12 stored, 15 leads to a request, while 12 or an absent version does
    // not.
    if (!stored || buddies->firstCounter == 0 ||
        (reply.has_uid_list_version() && reply.uid_list_version() > buddies->firstCounter)) {
        sendEmptyRequestAlt<ZefData::Cmd::kBuddyUidListGet>(
            &VersionControlManager::onForwardedRequestFailed<ZefData::BuddyUidListGetReply, ZefData::EmptyPacket>, 0);
    }
    // Runs whether or not the uid list was requested, since the buddies' details can be out of
    // date while the list itself is current.
    if (std::shared_ptr<IUserInfoManager> users = getUserInfoManager()) {
        users->sendBuddyInfoListGetRequest();
        users->updateAllBuddyZefInfo();
    }
}

void VersionControlManager::syncServerSettings() {
    // No version is compared, so the server settings are requested on each successful login info
    // reply.
    if (std::shared_ptr<ISettingsManager> settings = getSettingsManager()) settings->requestServerSettings();
}

void VersionControlManager::syncClientSettings(const ZefData::LoginInfoGetReply& reply) {
    const unsigned stored = getListVersion(4);
    // With 9 stored, a server version of 9 or none at all ends here, and 10 goes on to request the
    // list with 9 as the known version. A stored 0 goes on in any case.
    if (stored != 0 && !(reply.has_client_settings_version() && reply.client_settings_version() > stored)) return;
    if (std::shared_ptr<ISettingsManager> settings = getSettingsManager()) settings->requestClientSettings(stored);
}

void VersionControlManager::syncDiscussions(const ZefData::LoginInfoGetReply& reply) {
    std::shared_ptr<IDiscussionManager> discussions = getDiscussionManager();
    if (!discussions) return;
    // Each discussion once: two entries of one id would give it two versions.
    Net::RecordCheck check("ZefMain", ZefData::Cmd::kLoginInfoGet);
    check.count(static_cast<size_t>(reply.discussion_versions_size()), Net::RecordLimits::kListEntries,
                "discussion_versions");
    std::unordered_set<uint64_t> seen;
    // The whole list is checked before an entry is acted on, so a list with a repeated id queues
    // no requests at all.
    for (int i = 0; check.ok() && i < reply.discussion_versions_size(); ++i) {
        check.unique(reply.discussion_versions(i).list_id(), seen, "list_id");
    }
    if (!check.accepted()) return;
    std::unordered_map<uint64_t, uint32_t> infoVersions;
    for (const ZefData::UserListVersion& entry : reply.discussion_versions()) {
        // Each discussion goes into this map, whatever the test of its member list below decides;
        // the two versions are handled apart.
        infoVersions.emplace(entry.list_id(), entry.info_version());
        boost::shared_ptr<Data::ListVersionInfo> members;
        const bool stored = getListVersionInfo(3, entry.list_id(), members) && members;
        // The same test as for the buddy list, made for each discussion. With 3 stored, a member
        // list version of 4 queues a request and 3 does not.
        if (!stored || members->firstCounter == 0 ||
            (entry.has_member_list_version() && entry.member_list_version() > members->firstCounter)) {
            discussions->queueDiscussionUidListGetRequest(entry.list_id());
        }
    }
    // Called once with the complete map, after the member list requests have been queued. An
    // accepted list without entries still leads here, with an empty map.
    discussions->syncDiscussionIdList(infoVersions);
}

void VersionControlManager::applySuspiciousLoginInfo(const ZefData::LoginInfoGetReply& reply) {
    if (!reply.has_suspicious_login_info()) return;
    const ZefData::SuspiciousUserLoginInfo& info = reply.suspicious_login_info();
    Net::RecordCheck check("ZefMain", ZefData::Cmd::kLoginInfoGet);
    check.count(static_cast<size_t>(info.detections_size()), Net::RecordLimits::kListEntries, "detections");
    for (int i = 0; check.ok() && i < info.detections_size(); ++i) {
        check.text(info.detections(i).field2(), Net::RecordLimits::kTextBytes, "field2")
            .text(info.detections(i).field3(), Net::RecordLimits::kTextBytes, "field3");
    }
    // One overlong text refuses the information as a whole, so the my-info manager does not get a
    // partly checked record.
    if (!check.accepted()) return;
    if (std::shared_ptr<IMyInfoManager> myInfo = getMyInfoManager()) {
        // Handed over as a separate copy, so it can outlive the reply it came in.
        myInfo->setSuspiciousLoginInfo(
            boost::make_shared<ZefData::SuspiciousUserLoginInfo>(reply.suspicious_login_info()));
    }
}

}  // namespace ZefCore
