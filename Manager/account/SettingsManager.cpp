/*
 * Keeps one settings snapshot in memory in step with the server and the local store, and hands out
 * copies of it. Requests leave through the send methods; replies come back through onC2SReply, or
 * through onSyncRequest when they are relayed, and both routes end in the same typed handlers. A
 * handler moves itself to the logic thread, drops failed or malformed messages, lets the server or
 * client part change the snapshot under the mutex, and announces a copy once the mutex is free. A
 * save goes the other way, from an edited copy through the three parts. The change flags and
 * upload counts that the parts hold decide, after a save and after each accepted upload reply,
 * whether the application ends.
 */
#include "Manager/account/SettingsManager.h"

#include <unordered_set>

#include <boost/make_shared.hpp>

#include "Manager/account/ILoginHistoryManager.h"
#include "host/basekit/Logger.h"
#include "host/platform/IZefPlatform.h"
#include "runtime/ObjectGetters.h"
#include "runtime/net/PacketDispatch.h"
#include "runtime/net/RecordCheck.h"
#include "runtime/net/RequestResults.h"
#include "runtime/signal/NamedSignals.h"
#include "runtime/task/ThreadCheck.h"
#include "runtime/task/TrackedTask.h"
#include "schema/Commands.h"

namespace ZefCore {

namespace {

// List kinds of the two server lists whose versions the replies carry.
constexpr unsigned kUserSettingListKind = 3;
// VersionControlManager::syncClientSettings reads the version of this list as a plain 4, so the
// two numbers must stay equal.
constexpr unsigned kUserDataListKind = 4;

const char* const kTag = "ZefMain";

// A list of server settings: bounded, each type once (two values of one type contradict).
template <class Settings>
bool acceptSettings(unsigned command, const Settings& settings) {
    // The loop condition asks check.ok() before each entry, so the first broken rule ends the walk
    // and the entries behind it are not looked at.
    Net::RecordCheck check(kTag, command);
    check.count(static_cast<size_t>(settings.size()), Net::RecordLimits::kListEntries, "settings");
    std::unordered_set<uint32_t> types;
    for (auto it = settings.begin(); check.ok() && it != settings.end(); ++it) {
        // insert gives second == false for a type already in the set. With types 5, 9, 5 the first
        // two inserts give true, the third gives false, and the whole list is refused.
        check.rule(types.insert(it->setting_type()).second, "setting_type repeated");
    }
    return check.accepted();
}

// A list of stored client settings: bounded, each key not 0 and once, each value bounded.
template <class Items>
bool acceptUserData(unsigned command, const Items& items) {
    Net::RecordCheck check(kTag, command);
    check.count(static_cast<size_t>(items.size()), Net::RecordLimits::kListEntries, "items");
    std::unordered_set<uint64_t> keys;
    for (auto it = items.begin(); check.ok() && it != items.end(); ++it) {
        // The set of seen keys lives outside the loop because uniqueness is judged over the list,
        // while the text limit is judged for each value alone.
        check.unique(it->key(), keys, "key").text(it->value(), Net::RecordLimits::kTextBytes, "value");
    }
    return check.accepted();
}

}  // namespace

// The parts and the callback holder are built before this body runs, so a reply that arrives as
// soon as the tunnel is attached finds them ready.
SettingsManager::SettingsManager() {
    attachC2STunnel();
    attachSyncRequestNode();
}

// Both sources of replies are detached before the queued callbacks are cancelled. In the other
// order a late reply could queue a new callback after the cancel, and it would run on a destroyed
// object.
SettingsManager::~SettingsManager() {
    detachSyncRequestNode();
    detachC2STunnel();
    callbacks_.cancelAll();
}

// Fills the snapshot from all three parts under one lock, so getSettings on another thread sees
// the state before or after the load, not a mixture.
void SettingsManager::loadSettings() {
    boost::shared_ptr<Data::SettingsInfo> copy;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        server_.loadAll(settings_);
        client_.loadKeepMessageHistory(settings_.keepMessageHistory);
        client_.loadEnableSound(settings_.enableSound);
        client_.loadEnableScreenshotCapture(settings_.enableScreenshotCapture);
        local_.loadAll(settings_);
        // The copy is taken under the lock but announced after it. A handler that calls
        // getSettings takes the same non-recursive mutex and would block itself if it were still
        // held here.
        copy = boost::make_shared<Data::SettingsInfo>(settings_);
    }
    Logger::LogA(0, "ZefMain", "Settings loaded from db");
    announce(copy);
}

void SettingsManager::requestServerSettings() { server_.requestUserSettingList(); }

// knownVersion is the list version the caller already holds, 0 when it has none.
void SettingsManager::requestClientSettings(unsigned knownVersion) { client_.requestUserDataList(knownVersion); }

// VersionControlManager::applyRegion calls this once it has put a new region into the config. The
// region is announced without being compared with the old one, so listeners also hear of a reload
// that changed nothing.
void SettingsManager::reloadRegion() {
    boost::shared_ptr<Data::SettingsInfo> copy;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        server_.loadRegion(settings_.region);
        copy = boost::make_shared<Data::SettingsInfo>(settings_);
    }
    Logger::LogA(1, "ZefMain", "reion_in_settings_updated");
    announce(copy);
}

// Two flags decide first: updates off gives false whatever the user did, and updates on with a
// user action gives true. The login history settles just the remaining case, on without a user
// action.
bool SettingsManager::autoUpdateAppsBehaviour() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::shared_ptr<ILoginHistoryManager> history = getLoginHistoryManager();
    // Execution goes on after this report, so the pointer is tested again at the end. Without the
    // manager the first two cases still get their answer and the last one gives false.
    if (!history) ZEF_VERIFY("Failed to get login history manager");
    if (settings_.autoUpdateApp && settings_.userActionForAutoUpdateApp) return true;
    if (!settings_.autoUpdateApp) return false;
    // Automatic updates are on but the user never chose them: only on a personal machine.
    return history ? history->isPersonalPC() : false;
}

// The caller owns the copy and may edit it and hand it to saveSettings. Later changes of the
// snapshot do not reach it, so a long-held copy grows stale.
boost::shared_ptr<Data::SettingsInfo> SettingsManager::getSettings() {
    std::lock_guard<std::mutex> lock(mutex_);
    return boost::make_shared<Data::SettingsInfo>(settings_);
}

void SettingsManager::saveSettings(boost::shared_ptr<Data::SettingsInfo> edited) {
    // True means the call was queued for the logic thread and will run there from the top. The
    // pointer travels, not the object, so the caller must leave the object alone after the call.
    if (Framework::moveToLogicThread(callbacks_, this, &SettingsManager::saveSettings, edited)) return;
    Framework::assertOnLogicThread();
    if (!edited) return;
    bool quitNow = false;
    std::vector<std::function<void()>> afterUnlock;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Each part gets the current snapshot next to the edited object, so it can tell old values
        // from new ones. They run under one lock, so no reply handler changes the snapshot between
        // them.
        server_.saveToServer(settings_, edited);
        client_.saveToServer(settings_, edited);
        local_.saveAll(settings_, edited);
        // Asked after all three parts have run, since they hold the flags and counts it reads.
        // With a language change and one upload still open it gives false, and the reply handler
        // asks again later.
        quitNow = quitDue();
        afterUnlock = local_.takeAfterUnlock();
    }
    // Signals, the voice engine and the quit come after the mutex is released, so that their
    // handlers may read the settings.
    for (const auto& step : afterUnlock) step();
    // Comes after the collected steps, so a save that ends the application still carries them out.
    if (quitNow) quit();
}

// Loads the folder anew into the snapshot before handing it out. The return value does not report
// success: it tells whether the user is to be asked before a file is saved.
bool SettingsManager::getDefaultFileSaveDir(std::string& dir) {
    std::lock_guard<std::mutex> lock(mutex_);
    local_.loadDefaultFileSaveDir(settings_.defaultFileSaveDir);
    dir = settings_.defaultFileSaveDir;
    return settings_.promptBeforeSavingFile;
}

// --- Requests -----------------------------------------------------------------------------------

void SettingsManager::sendUserSettingListGet() {
    // Context 0 will do for a list request, because its handler does not count uploads and does
    // not look at the context.
    sendEmptyRequest<ZefData::Cmd::kUserSettingListGet>(&SettingsManager::onUserSettingListGetReply, 0);
}

void SettingsManager::sendUserSettingSet(boost::shared_ptr<ZefData::UserSettingSetRequest> request) {
    // This context comes back to onUserSettingSetReply and marks the upload as this client's own.
    // With another value the reply would not lower server_.pendingUploads, and a quit waiting for
    // it would be held up.
    sendRequest<ZefData::Cmd::kUserSettingSet>(&SettingsManager::onUserSettingSetReply,
                                               ServerSettingsManager::kOwnUploadContext, request);
}

void SettingsManager::sendUserDataListGet(boost::shared_ptr<ZefData::UserDataListGetRequest> request) {
    sendRequest<ZefData::Cmd::kUserDataListGet>(&SettingsManager::onUserDataListGetReply, 0, request);
}

void SettingsManager::sendUserDataSet(boost::shared_ptr<ZefData::UserDataSetRequest> request) {
    sendRequest<ZefData::Cmd::kUserDataSet>(&SettingsManager::onUserDataSetReply,
                                            ClientSettingsManager::kOwnUploadContext, request);
}

// --- Replies ------------------------------------------------------------------------------------

void SettingsManager::onC2SReply(const ZefData::ClientPacketHeader& header, unsigned long long context,
                                 const char* reply, unsigned replyLength, const char* request,
                                 unsigned requestLength) {
    using namespace ZefData::Cmd;
    // The command appears twice in each case, as label and as template argument. The two must
    // agree, and the handler's reply and request types must be those of that command.
    switch (header.cmd()) {
        case kUserSettingListGet:
            Net::dispatchReply<kUserSettingListGet>(this, &SettingsManager::onUserSettingListGetReply, header, context,
                                                    reply, replyLength, request, requestLength);
            break;
        case kUserSettingSet:
            Net::dispatchReply<kUserSettingSet>(this, &SettingsManager::onUserSettingSetReply, header, context, reply,
                                                replyLength, request, requestLength);
            break;
        case kUserDataListGet:
            Net::dispatchReply<kUserDataListGet>(this, &SettingsManager::onUserDataListGetReply, header, context,
                                                 reply, replyLength, request, requestLength);
            break;
        case kUserDataSet:
            Net::dispatchReply<kUserDataSet>(this, &SettingsManager::onUserDataSetReply, header, context, reply,
                                             replyLength, request, requestLength);
            break;
        default:
            break;
    }
}

void SettingsManager::onSyncRequest(const ZefData::ClientPacketHeader& header, const char* reply,
                                    unsigned replyLength, const char* request, unsigned requestLength) {
    using namespace ZefData::Cmd;
    // Just the two uploads are taken from this route. It has no context to pass on, so the
    // handlers cannot mistake a relayed upload for one of their own.
    switch (header.cmd()) {
        case kUserSettingSet:
            Net::dispatchSyncedReply<kUserSettingSet>(this, &SettingsManager::onUserSettingSetReply, header, reply,
                                                      replyLength, request, requestLength);
            break;
        case kUserDataSet:
            Net::dispatchSyncedReply<kUserDataSet>(this, &SettingsManager::onUserDataSetReply, header, reply,
                                                   replyLength, request, requestLength);
            break;
        default:
            break;
    }
}

void SettingsManager::onUserSettingListGetReply(unsigned command, unsigned result, unsigned serverTime,
                                                unsigned long long context,
                                                boost::shared_ptr<ZefData::UserSettingListGetReply> reply,
                                                boost::shared_ptr<ZefData::EmptyPacket> request) {
    if (Framework::moveToLogicThread(callbacks_, this, &SettingsManager::onUserSettingListGetReply, command, result,
                                     serverTime, context, reply, request)) {
        return;
    }
    Framework::assertOnLogicThread();
    if (result != 0) {
        Logger::LogA(3, "ZefMain", "on_usr_setting_list_get_rep|err=%u", result);
        return;
    }
    // The list is accepted or refused as a whole, before its version is handed on. A refused list
    // therefore leaves the stored version alone, and a later sync can still see that it is behind.
    if (!acceptSettings(command, reply->settings())) return;
    bool changed = false;
    boost::shared_ptr<Data::SettingsInfo> copy;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The client part keeps the versions of both lists, so this call goes to client_ although
        // the settings belong to server_.
        client_.updateListVersionIfNewer(kUserSettingListKind, reply->list_version());
        changed = server_.applyUserSettingList(settings_, reply, request);
        copy = boost::make_shared<Data::SettingsInfo>(settings_);
    }
    // The new version has been handed on even when no value changed; just the announcement is left
    // out.
    if (!changed) return;
    Logger::LogA(1, "ZefMain", "server_settomg_updated");
    announce(copy);
}

void SettingsManager::onUserSettingSetReply(unsigned command, unsigned result, unsigned serverTime,
                                            unsigned long long context,
                                            boost::shared_ptr<ZefData::UserSettingSetReply> reply,
                                            boost::shared_ptr<ZefData::UserSettingSetRequest> request) {
    if (Framework::moveToLogicThread(callbacks_, this, &SettingsManager::onUserSettingSetReply, command, result,
                                     serverTime, context, reply, request)) {
        return;
    }
    Framework::assertOnLogicThread();
    // Only this client's own uploads are counted; another client's synced reply (context 0)
    // must not release a quit that still waits for an own upload.
    const bool own = context == ServerSettingsManager::kOwnUploadContext;
    // Done before the result is looked at, so a refused upload stops being pending too. The test
    // for zero keeps a surplus reply from pushing the count below zero.
    if (own && server_.pendingUploads > 0) --server_.pendingUploads;
    if (result != 0) {
        Logger::LogA(3, "ZefMain", "on_user_setting_set_rep|err=%u", result);
        // An own upload that got no answer counts as answered: its values are kept here (the
        // next sign-in hands the language to the server) and a waiting restart goes ahead. The
        // server's refusal keeps the old values.
        if (!own || !Net::isLocalResult(result)) return;
    }
    // Another client's upload, relayed, is the server's word: checked like a reply.
    if (!acceptSettings(command, request->settings())) return;
    bool changed = false;
    bool quitNow = false;
    boost::shared_ptr<Data::SettingsInfo> copy;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        client_.updateListVersionIfNewer(kUserSettingListKind, reply->list_version());
        // Both messages are needed: the request holds the settings that were checked above, and
        // the reply holds the list version.
        changed = server_.applyUserSettingSetReply(settings_, reply, request);
        copy = boost::make_shared<Data::SettingsInfo>(settings_);
        // This reply may have been the last one awaited. With languageChanged set and counts of 1
        // and 0, the decrement above leaves 0 and 0, and this gives true.
        quitNow = quitDue();
    }
    if (changed) {
        Logger::LogA(1, "ZefMain", "server_setting_updated");
        announce(copy);
    }
    // Comes after the announcement, so listeners get the new values before they hear AboutToQuit.
    if (quitNow) quit();
}

void SettingsManager::onUserDataListGetReply(unsigned command, unsigned result, unsigned serverTime,
                                             unsigned long long context,
                                             boost::shared_ptr<ZefData::UserDataListGetReply> reply,
                                             boost::shared_ptr<ZefData::UserDataListGetRequest> request) {
    if (Framework::moveToLogicThread(callbacks_, this, &SettingsManager::onUserDataListGetReply, command, result,
                                     serverTime, context, reply, request)) {
        return;
    }
    Framework::assertOnLogicThread();
    if (result != 0) {
        Logger::LogA(3, "ZefMain", "on_user_data_list_get_rep|err=%u", result);
        return;
    }
    // A fetched list has its items in the reply; for an upload the same check is run on the
    // request.
    if (!acceptUserData(command, reply->items())) return;
    bool changed = false;
    boost::shared_ptr<Data::SettingsInfo> copy;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        client_.updateListVersionIfNewer(kUserDataListKind, reply->list_version());
        changed = client_.applyUserDataList(settings_, reply, request);
        copy = boost::make_shared<Data::SettingsInfo>(settings_);
    }
    if (!changed) return;
    Logger::LogA(1, "ZefMain", "clear_setting_updated");
    announce(copy);
}

void SettingsManager::onUserDataSetReply(unsigned command, unsigned result, unsigned serverTime,
                                         unsigned long long context, boost::shared_ptr<ZefData::UserDataSetReply> reply,
                                         boost::shared_ptr<ZefData::UserDataSetRequest> request) {
    if (Framework::moveToLogicThread(callbacks_, this, &SettingsManager::onUserDataSetReply, command, result,
                                     serverTime, context, reply, request)) {
        return;
    }
    Framework::assertOnLogicThread();
    // This context and this count belong to the client part and are kept apart from those of the
    // server part. quitDue needs both counts at 0, so an open upload of either kind holds the quit
    // back.
    const bool own = context == ClientSettingsManager::kOwnUploadContext;
    if (own && client_.pendingUploads > 0) --client_.pendingUploads;
    if (result != 0) {
        Logger::LogA(3, "ZefMain", "on_user_data_set_rep|err=%u", result);
        // As for 299: an own upload without an answer is kept here and counts as answered.
        if (!own || !Net::isLocalResult(result)) return;
    }
    // Here the result is 0, or an own upload ended without an answer. In both cases the values to
    // apply are those of the request.
    if (!acceptUserData(command, request->items())) return;
    bool changed = false;
    bool quitNow = false;
    boost::shared_ptr<Data::SettingsInfo> copy;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        client_.updateListVersionIfNext(kUserDataListKind, reply->list_version());
        changed = client_.applyUserDataSetReply(settings_, reply, request);
        copy = boost::make_shared<Data::SettingsInfo>(settings_);
        quitNow = quitDue();
    }
    if (changed) {
        Logger::LogA(1, "ZefMain", "clear_settings_updated");
        announce(copy);
    }
    if (quitNow) quit();
}

// --- The quit -----------------------------------------------------------------------------------

bool SettingsManager::quitDue() const {
    // The flags are never cleared: once set, every check that finds nothing pending quits.
    return (server_.languageChanged || local_.cefProxyChanged) && server_.pendingUploads == 0 &&
           client_.pendingUploads == 0;
}

void SettingsManager::quit() {
    std::shared_ptr<Framework::IZefPlatform> platform = getPlatform();
    // Tested before the signal, so AboutToQuit does not go out when there is no platform to carry
    // out the quit.
    if (!platform) return;
    // Listeners are told before the platform is asked to end, while the application still runs. As
    // the flags stay set, a later check may come here again, so handlers must bear a second
    // signal.
    emitNamedSignal<NamedSignals::AboutToQuit>();
    platform->quit(0, 1, 1, std::wstring());
}

// Must be called without the mutex, since handlers may read the settings. What they get is a copy,
// so changing it does not change the snapshot.
void SettingsManager::announce(const boost::shared_ptr<Data::SettingsInfo>& copy) {
    emitNamedSignal<NamedSignals::SettingsUpdated>(copy);
}

}  // namespace ZefCore
