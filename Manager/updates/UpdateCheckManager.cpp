/*
 * Sends the running client and file versions to the server and turns the answer into server
 * addresses, a region and a table of outdated files. A request goes out with a try number as its
 * context. The answer comes in through onC2SReply, moves to the logic thread in
 * onInitInfoGetReply, and is checked before anything is applied. An undelivered or timed-out try
 * goes to onInitInfoGetPacketStatus, which sends again or gives up. The mutex guards the version
 * numbers and the table, which getUpdateInfo copies out, while the outcome of a processed reply is
 * announced by signals.
 */
#include "Manager/updates/UpdateCheckManager.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>
#include <unordered_set>

#include <boost/make_shared.hpp>

#include "Manager/updates/IAppUpdateManager.h"
#include "Manager/updates/UpdateHelper.h"
#include "host/basekit/IAppVersion.h"
#include "host/basekit/Logger.h"
#include "host/basekit/StringUtil.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "host/database/IDatabaseManager.h"
#include "host/datamodel/FileVersionInfo.h"
#include "host/platform/IZefPlatform.h"
#include "host/siblings/ILoginModuleManager.h"
#include "runtime/ObjectGetters.h"
#include "runtime/net/PacketDispatch.h"
#include "runtime/net/RecordCheck.h"
#include "runtime/net/RequestResults.h"
#include "runtime/signal/NamedSignals.h"
#include "runtime/task/ThreadCheck.h"
#include "runtime/task/TrackedTask.h"
#include "schema/Commands.h"
#include "schema/ZefData.pb.h"

namespace ZefCore {

namespace {

// Counts sends, the first one included, so 2 means one retry. Used when there is no configuration
// or it holds no value.
constexpr uint32_t kDefaultMaxSends = 2;

// The error_code overload reports a failed lookup as false instead of throwing, so a path that
// can't be examined counts as absent. A directory at the path counts as existing too.
bool pathExists(const std::wstring& path) {
    std::error_code error;
    return std::filesystem::exists(std::filesystem::path(ZefUtils::WideToUtf8(path)), error);
}

}  // namespace

UpdateCheckManager::UpdateCheckManager() { attachC2STunnel(); }

// Detaching comes first: a reply that arrived after cancelAll could otherwise queue another
// callback on an object that is going away.
UpdateCheckManager::~UpdateCheckManager() {
    detachC2STunnel();
    callbacks_.cancelAll();
}

// Hands out a copy made under the lock, so the caller can keep using files while a later reply
// replaces the table. Until a reply has been applied, both versions are 0 and the table is empty.
// The result is true even then, so it doesn't tell whether data has arrived.
bool UpdateCheckManager::getUpdateInfo(unsigned& appVersion, unsigned& fileVersion,
                                       std::unordered_map<unsigned, unsigned>& files) {
    std::lock_guard<std::mutex> lock(mutex_);
    appVersion = latestVersion_;
    fileVersion = highestFileVersion_;
    if (&files != &updateTable_) files = updateTable_;
    return true;
}

void UpdateCheckManager::sendInitInfoGetRequest() {
    std::shared_ptr<ZefUtils::IAppVersion> appVersion = getAppVersion();
    if (!appVersion) {
        // Every field of the request needs the running version.
        ZEF_VERIFY("failed to get app version");
        return;
    }
    const unsigned running = appVersion->getVersion();
    const unsigned mode = appVersion->getVersionMode();
    uint32_t stored = 0;
    if (std::shared_ptr<Config::IZefConfig> config = getConfig()) {
        if (!config->getUInt(Config::Ids::kInstalledFileVersion, stored)) stored = 0;
    }
    // The running version is the lower bound, so a missing or older stored value never reports
    // less than the client itself: stored 0 and running 100 give 100, stored 120 and running 100
    // give 120.
    const unsigned fileVersion = std::max<unsigned>(stored, running);

    auto request = boost::make_shared<ZefData::InitInfoGetRequest>();
    request->set_app_mode(mode);
    request->set_client_version(running);
    request->set_file_version(fileVersion);
    Logger::LogA(1, "ZefUpdateCheck", "send_init_info_get|pver=%u, fver=%u", running, fileVersion);

    // The context counts the tries; a try that gets no answer comes back to the reply handler,
    // which sends again (onInitInfoGetPacketStatus).
    const unsigned long long context = ++sendCount_;
    sendRequest<ZefData::Cmd::kInitInfoGet>(&UpdateCheckManager::onInitInfoGetReply, context, request);
}

// Decides what follows a try that got no answer. With the default limit of 2, the first send
// carries 1, and its failure sends again with 2. When that one fails too, 2 >= 2 holds and the
// threshold signal goes out instead of a third send.
void UpdateCheckManager::onInitInfoGetPacketStatus(unsigned command, unsigned reserved, Net::RequestStatus status,
                                                   unsigned long long tries) {
    if (Framework::moveToLogicThread(callbacks_, this, &UpdateCheckManager::onInitInfoGetPacketStatus, command,
                                     reserved, status, tries)) {
        return;
    }
    Framework::assertOnLogicThread();
    uint32_t limit = kDefaultMaxSends;
    if (std::shared_ptr<Config::IZefConfig> config = getConfig()) {
        if (!config->getUInt(Config::Ids::kInitInfoMaxSends, limit)) limit = kDefaultMaxSends;
    } else {
        ZEF_VERIFY("Failed to get config");
    }
    // Tested before the status, so a call that has reached the limit ends here whatever the status
    // is.
    if (tries >= static_cast<unsigned long long>(limit)) {
        emitNamedSignal<NamedSignals::InitInfoUdpPacketExceedThreshold>();
        return;
    }
    // Any other status ends the tries without a signal.
    if (status == Net::kRequestNotDelivered || status == Net::kRequestTimedOut) sendInitInfoGetRequest();
}

// False means that there is no platform object and no plugin load was requested. A missing update
// manager still gives true, and pnot is then not passed on.
bool UpdateCheckManager::launchUpdater(bool pnot) {
    Logger::LogA(1, "ZefUpdateCheck", "launch_upd_plugin|pnot=%d", pnot ? 1 : 0);
    std::shared_ptr<Framework::IZefPlatform> platform = getPlatform();
    if (!platform) return false;
    platform->loadPlugin(L"renewaddon.dll@renewaddon");
    if (std::shared_ptr<IAppUpdateManager> appUpdate = getAppUpdateManager()) {
        appUpdate->setUpdateNotificationEnabled(pnot);
    }
    return true;
}

// Picks the handler by the command in the header; dispatchReply gets the raw bytes together with
// the typed handler. Commands not listed here are ignored.
void UpdateCheckManager::onC2SReply(const ZefData::ClientPacketHeader& header, unsigned long long context,
                                    const char* reply, unsigned replyLength, const char* request,
                                    unsigned requestLength) {
    switch (header.cmd()) {
        case ZefData::Cmd::kInitInfoGet:
            Net::dispatchReply<ZefData::Cmd::kInitInfoGet>(this, &UpdateCheckManager::onInitInfoGetReply, header,
                                                          context, reply, replyLength, request, requestLength);
            break;
        default:
            break;
    }
}

// Runs in a fixed order: move to the logic thread, divert failed deliveries to the retry path,
// check the minimum version, validate the fields, apply them, then announce. Nothing is stored or
// passed on until validation has succeeded, so a refused reply leaves the earlier addresses,
// region and table in place.
void UpdateCheckManager::onInitInfoGetReply(unsigned command, unsigned result, unsigned serverTime,
                                            unsigned long long context,
                                            boost::shared_ptr<ZefData::InitInfoGetReply> reply,
                                            boost::shared_ptr<ZefData::InitInfoGetRequest> request) {
    if (Framework::moveToLogicThread(callbacks_, this, &UpdateCheckManager::onInitInfoGetReply, command, result,
                                     serverTime, context, reply, request)) {
        return;
    }
    Framework::assertOnLogicThread();
    // A failed delivery has no usable reply, so it is translated into a request status and leaves
    // before the reply is read. The context is the try number set when sending.
    if (result == Net::kResultNotDelivered || result == Net::kResultTimedOut) {
        onInitInfoGetPacketStatus(command, 0,
                                  result == Net::kResultTimedOut ? Net::kRequestTimedOut : Net::kRequestNotDelivered,
                                  context);
        return;
    }
    if (!reply) return;
    std::shared_ptr<ZefUtils::IAppVersion> appVersion = getAppVersion();
    if (!appVersion) {
        ZEF_VERIFY("failed to get app version");
        return;
    }
    const unsigned running = appVersion->getVersion();

    // A server that no longer serves this client: the login module tells the user, and
    // nothing else of the reply counts.
    if (reply->has_min_version() && reply->min_version() > running) {
        if (std::shared_ptr<ZefLogin::ILoginManager> login = getLoginModuleLoginManager()) {
            login->notifyVersionOutdated();
        }
        return;
    }

    // These keep their defaults when the result is an error or the record is refused, so the final
    // signal then reports no updates and an empty text.
    bool appUpdate = false;
    bool fileUpdate = false;
    bool installerReady = false;
    std::string text;

    if (result == 0) {
        // Addresses, region and texts go to the store and the network manager as they are.
        Net::RecordCheck check("ZefUpdateCheck", command);
        check.count(static_cast<size_t>(reply->servers_size()), Net::RecordLimits::kListEntries, "servers");
        // The loop condition includes check.ok(), so a list that failed the count check, or a
        // server name that failed its own, ends the walk at once.
        for (int i = 0; check.ok() && i < reply->servers_size(); ++i) {
            check.text(reply->servers(i), Net::RecordLimits::kNameBytes, "server");
        }
        check.text(reply->region(), Net::RecordLimits::kNameBytes, "region")
            .text(reply->text(), Net::RecordLimits::kTextBytes, "text")
            .count(static_cast<size_t>(reply->files_size()), Net::RecordLimits::kListEntries, "files");
        // Announced like an error reply: no member changes.
        if (!check.accepted()) result = Net::kResultRecordRefused;
    } else {
        Logger::LogA(3, "ZefUpdateCheck", "on_init_info_get_rep|err=%d", static_cast<int>(result));
    }
    if (result == 0) {
        std::vector<std::string> servers(reply->servers().begin(), reply->servers().end());
        // An empty list leaves the network manager's current addresses alone rather than clearing
        // them.
        if (!servers.empty()) {
            if (std::shared_ptr<Net::IZefNetworkManager> network = getNetworkManager()) {
                for (const std::string& server : servers) {
                    Logger::LogA(1, "ZefConfigManager", "recv_tcp_peer|sv=%s", server.c_str());
                }
                network->setServerAddresses(servers);
            }
        }
        if (reply->has_region()) {
            if (std::shared_ptr<Config::IZefConfig> config = getConfig()) {
                config->setString(Config::Ids::kRealRegion, reply->region());
                config->setRegion(reply->region());
                Logger::LogA(1, "ZefConfigManager", "config|rrg=%s", reply->region().c_str());
            }
        }

        const FileTable offered = offeredFiles(*reply);
        const unsigned latest = reply->latest_version();
        // Version 0 means that the reply names no newest client. The comparison is skipped, but
        // the 0 is still stored below.
        if (latest != 0) appUpdate = checkAppVersion(running, latest, installerReady);
        std::unordered_map<unsigned, unsigned> updates;
        fileUpdate = checkFileList(offered, updates);
        unsigned highest = 0;
        // The table's values are the versions held locally, with 0 for missing files, not the
        // offered ones. If one file is missing and another is held at 3 while 5 is offered, the
        // highest is 3. It has to be computed before the swap, which takes the new entries out of
        // updates.
        for (const auto& entry : updates) highest = std::max(highest, entry.second);
        text = reply->text();
        {
            // Replaces the three values together, so getUpdateInfo can't see a new version beside
            // an old table. The lock ends before the signals are emitted: a listener calling
            // getUpdateInfo on this thread would otherwise block on the same non-recursive mutex.
            // The old table now sits in updates and is freed outside the lock.
            std::lock_guard<std::mutex> lock(mutex_);
            latestVersion_ = latest;
            updateTable_.swap(updates);
            highestFileVersion_ = highest;
        }

        if (installerReady) emitNamedSignal<NamedSignals::CheckInstalledDownloaded>();
        Logger::LogA(1, "ZefUpdateCheck", "on_init_info_get_rep|svsz=%d, sv=%s, rrg=%s, ver=%d",
                     static_cast<int>(servers.size()), servers.empty() ? "n.a." : servers.front().c_str(),
                     reply->has_region() ? reply->region().c_str() : "ZZ", static_cast<int>(latest));
    }

    Logger::LogA(1, "ZefUpdateCheck", "on_init_info_get_rep|upda=%d, updf=%d, adwn=%d", appUpdate ? 1 : 0,
                 fileUpdate ? 1 : 0, installerReady ? 1 : 0);
    // Emitted for error results and refused records as well, so listeners have to look at result
    // before relying on the flags.
    emitNamedSignal<NamedSignals::InitInfoReplySuccess>(result, appUpdate, fileUpdate, installerReady, text);
}

// Tells apart an update still to be fetched and one already on disk, which are never both
// reported. Running 100 with latest 120: a recorded download of 120 whose file exists sets
// installerReady and returns false, while a recorded 110 or a deleted file returns true.
// installerReady is not reset here, so the caller has to start it at false.
bool UpdateCheckManager::checkAppVersion(unsigned running, unsigned latest, bool& installerReady) {
    Framework::assertOnLogicThread();
    if (running >= latest) return false;
    uint32_t downloaded = 0;
    if (std::shared_ptr<Config::IZefConfig> config = getConfig()) {
        if (!config->getUInt(Config::Ids::kDownloadedInstallerVersion, downloaded)) downloaded = 0;
    } else {
        ZEF_VERIFY("Failed to get config");
    }
    const std::wstring path = ZefUpdate::getInstallerPath();
    if (downloaded != 0 && !path.empty() && downloaded == latest && pathExists(path)) {
        installerReady = true;
        return false;
    }
    return true;
}

bool UpdateCheckManager::checkFileList(const FileTable& offered, std::unordered_map<unsigned, unsigned>& updates) {
    Framework::assertOnLogicThread();
    // Returns before updates is cleared. The reply handler passes an empty map, so a reply without
    // files empties the published table.
    if (offered.empty()) return false;
    Logger::LogA(1, "ZefUpdateCheck", "input_file_list|num=%u", static_cast<unsigned>(offered.size()));
    updates.clear();
    std::shared_ptr<Database::IDatabaseManager> database = getDatabaseManager();
    // Without the database nothing can be compared. The result is no updates, rather than every
    // file counted as missing.
    if (!database) return false;
    std::vector<Data::FileVersionInfo> local;
    database->getFileVersionList(local);
    Logger::LogA(1, "ZefUpdateCheck", "file_list|num=%u", static_cast<unsigned>(local.size()));
    compareFileLists(offered, local, updates);
    return !updates.empty();
}

UpdateCheckManager::FileTable UpdateCheckManager::offeredFiles(const ZefData::InitInfoGetReply& reply) {
    FileTable offered;
    offered.reserve(static_cast<size_t>(reply.files_size()));
    std::unordered_set<unsigned> seen;
    seen.reserve(static_cast<size_t>(reply.files_size()));
    for (const ZefData::UpdateFileInfo& file : reply.files()) {
        // insert reports false for an id already seen, so (7, 3) followed by (7, 5) keeps version
        // 3.
        if (seen.insert(file.file_id()).second) offered.emplace_back(file.file_id(), file.version());
    }
    return offered;
}

// Works from the offered list, so local files that the server doesn't mention are left out.
// Offered (1, 5), (2, 3), (3, 4) against local 1 at 4 and 2 at 3 gives {1: 4, 3: 0}: file 1 is
// older, file 2 is equal and skipped, file 3 is missing. Entries already in updates stay, so the
// caller clears it first.
void UpdateCheckManager::compareFileLists(const FileTable& offered, const std::vector<Data::FileVersionInfo>& local,
                                          std::unordered_map<unsigned, unsigned>& updates) {
    std::unordered_map<unsigned, unsigned> held;
    held.reserve(local.size());
    // emplace leaves an existing key untouched, which makes the first local record of an id the
    // one that counts.
    for (const Data::FileVersionInfo& record : local) held.emplace(record.fileId, record.version);
    for (const auto& entry : offered) {
        const auto it = held.find(entry.first);
        if (it == held.end()) {
            updates[entry.first] = 0;
            Logger::LogA(1, "ZefUpdateCheck", "file_not_found|id=%u", entry.first);
        } else if (entry.second > it->second) {
            updates[entry.first] = it->second;
            Logger::LogA(1, "ZefUpdateCheck", "file_need_update|id=%u, ver=%u", entry.first, it->second);
        }
    }
}

}  // namespace ZefCore
