// The game table's side: the application-list service and the game icons.
#include <set>
#include <unordered_set>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/filesystem/path.hpp>

#include "Manager/social/UserGameInfoManager.h"
#include "host/basekit/Clock.h"
#include "host/basekit/Logger.h"
#include "host/basekit/StringUtil.h"
#include "host/database/IDatabaseManager.h"
#include "host/datamodel/HttpPacketCreator.h"
#include "host/filesystem/PathHelper.h"
#include "runtime/ObjectGetters.h"
#include "runtime/net/RecordCheck.h"
#include "runtime/net/WebApiNames.h"
#include "runtime/signal/NamedSignals.h"
#include "runtime/task/ThreadCheck.h"
#include "runtime/task/TrackedTask.h"

namespace ZefCore {

namespace {

constexpr size_t kMaxIconFileName = 128;

}  // namespace

void UserGameInfoManager::sendAppLiteInfoListRequest(const std::vector<unsigned>& gameIds) {
    // True means the call was handed over and will enter this method again on the logic thread;
    // false means it is there already and the body runs inline. Getters and reply handlers call
    // this with the cache lock held, so nothing below may take cacheMutex_.
    if (Framework::moveToLogicThread(callbacks_, this, &UserGameInfoManager::sendAppLiteInfoListRequest, gameIds)) {
        return;
    }
    Framework::assertOnLogicThread();
    const uint32_t now = static_cast<uint32_t>(Clock::wallSeconds());
    std::vector<unsigned> sendList;
    {
        std::lock_guard<std::mutex> lock(appListMutex_);
        for (unsigned gameId : gameIds) {
            auto last = appListRequestTimes_.find(gameId);
            // With the default 900 seconds, a game asked for at 1000 is left out up to 1899 and
            // asked for again from 1900.
            if (last != appListRequestTimes_.end() && static_cast<uint32_t>(last->second + refreshInterval_) > now) {
                continue;
            }
            // Noted before the request goes out and not withdrawn on failure, so after a failed
            // reply the game is asked for again only when the interval has passed. It also drops
            // an id that occurs twice in the same list.
            appListRequestTimes_[gameId] = now;
            sendList.push_back(gameId);
        }
    }
    if (sendList.empty()) return;
    boost::shared_ptr<ZefData::AppLiteInfoListRequest> request = Data::HttpPacketCreator::createAppLiteInfoListRequest();
    for (unsigned gameId : sendList) request->addAppId(gameId);
    sendHttpRequest(WebApi::kAppLiteInfoList, std::string(), request);
}

void UserGameInfoManager::onHttpReply(const std::string& apiName, unsigned status,
                                      boost::shared_ptr<ZefData::BaseHttpPacket> request, const std::string& body) {
    if (!boost::iequals(apiName, WebApi::kAppLiteInfoList)) return;
    auto reply = boost::make_shared<ZefData::AppLiteInfoListReply>();
    const bool parsed = reply->parse(body);
    // The request is needed later to tell which games the service left out, so a reply without one
    // of the right type is dropped.
    auto listRequest = boost::dynamic_pointer_cast<ZefData::AppLiteInfoListRequest>(request);
    if (!parsed || !listRequest) return;
    onAppLiteInfoListReply(apiName, status, reply, listRequest);
}

void UserGameInfoManager::onAppLiteInfoListReply(const std::string& apiName, unsigned status,
                                                 boost::shared_ptr<ZefData::AppLiteInfoListReply> reply,
                                                 boost::shared_ptr<ZefData::AppLiteInfoListRequest> request) {
    if (Framework::moveToLogicThread(callbacks_, this, &UserGameInfoManager::onAppLiteInfoListReply, apiName, status,
                                     reply, request)) {
        return;
    }
    Framework::assertOnLogicThread();
    if (status != 200) {
        Logger::LogA(3, "ZefUserGameInfo", "on_app_lite_info_list_rep|err=%u, cmd=%s", status, apiName.c_str());
        return;
    }
    {
        // Each record is of a game asked about, once.
        const std::unordered_set<uint64_t> asked(request->appIds().begin(), request->appIds().end());
        std::unordered_set<uint64_t> seen;
        Net::RecordCheck check("ZefUserGameInfo", apiName);
        check.count(reply->apps().size(), Net::RecordLimits::kListEntries, "apps");
        for (auto it = reply->apps().begin(); check.ok() && it != reply->apps().end(); ++it) {
            check.among(it->app_id, asked, "app_id").unique(it->app_id, seen, "app_id")
                .text(it->name, Net::RecordLimits::kNameBytes, "name")
                .text(it->icon_url, Net::RecordLimits::kTextBytes, "icon_url");
        }
        // One bad record drops the whole reply, before the cache or the database has been touched.
        if (!check.accepted()) return;
    }
    // With the default lifetime, a reply at 1000000 gives 1086400. Listed and unlisted games get
    // the same time.
    const uint64_t expireTime = static_cast<uint64_t>(Clock::wallSeconds()) + infoLifetime_;
    std::shared_ptr<Database::IDatabaseManager> database = getDatabaseManager();
    std::vector<unsigned> updated;
    {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        std::set<uint32_t> received;
        auto store = [&](const Data::GameDataInfo& info) {
            // The whole record is replaced, so an icon path stored earlier is gone until
            // onDownloadTaskEnd writes the new one. Entries in the recent lists keep their own
            // copy of the old path meanwhile.
            gameInfos_[info.id] = info;
            if (database) {
                database->saveGameDataInfo(info);
            } else {
                ZEF_VERIFY("Failed to get db manager");
            }
        };
        for (const ZefData::AppLiteInfo& app : reply->apps()) {
            received.insert(app.app_id);
            Data::GameDataInfo info(app.app_id, app.name, std::wstring(), app.flag, expireTime);
            store(info);
            if (info.valid) downloadGameIcon(app.app_id, app.icon_url);
            updated.push_back(app.app_id);
        }
        // Games the service did not list: neither valid nor displayable until asked again.
        for (uint32_t gameId : request->appIds()) {
            if (received.count(gameId)) continue;
            // Keeping a record stops the game from counting as unknown: isGameDisplayable turns
            // from true to false, and a check of the time alone finds it unexpired for the full
            // lifetime. Its empty icon path still makes it expired for callers that check the
            // icon.
            store(Data::GameDataInfo(gameId, std::string(), std::wstring(), 2, expireTime));
            updated.push_back(gameId);
        }
    }
    if (updated.empty()) return;
    Logger::LogA(1, "ZefUserGameInfo", "update_game_info|size=%u", static_cast<unsigned>(updated.size()));
    // The list names each game asked about, whether the service listed it or not. A handler may
    // call the getters, which would block if cacheMutex_ were still held here.
    emitNamedSignal<NamedSignals::GameAppLiteInfoGet>(updated);
}

std::string UserGameInfoManager::iconFileName(const std::string& iconUrl) {
    // The query is cut first because it can hold slashes: "a/b.png?src=x/y.gif" gives "b.png", not
    // "y.gif".
    std::string address = iconUrl.substr(0, iconUrl.find_first_of("?#"));
    const size_t slash = address.find_last_of("/\\");
    std::string name = slash == std::string::npos ? address : address.substr(slash + 1);
    if (name.size() > kMaxIconFileName) name.resize(kMaxIconFileName);
    for (char& c : name) {
        const bool kept = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                          c == '_' || c == '-';
        // Works byte by byte: "Game%20Icon.png" becomes "Game_20Icon.png", and a two-byte UTF-8
        // character becomes two underscores.
        if (!kept) c = '_';
    }
    // An address that ends in a slash leaves an empty name, and ".." starts with a dot, so both
    // end up here.
    if (name.empty() || name[0] == '.') return "icon";
    return name;
}

void UserGameInfoManager::downloadGameIcon(unsigned gameId, const std::string& iconUrl) {
    Framework::assertOnLogicThread();
    if (!iconDownloader_) iconDownloader_ = getHttpDownloader();
    if (!iconDownloader_) {
        Logger::LogA(3, "ZefUserGameInfo", "invalid_downloader");
        return;
    }
    if (appsCacheFolder_.empty()) {
        appsCacheFolder_ = ZefUtils::Utf8ToWide(
            (fshelper::PathHelper::getProgramDataFolder() / "Morvia" / "zef" / "cache" / "apps").string());
    }
    // A folder per game keeps apart two games whose icons have the same file name, as happens when
    // both fall back to "icon".
    const boost::filesystem::path folder =
        boost::filesystem::path(ZefUtils::WideToUtf8(appsCacheFolder_)) / std::to_string(gameId);
    boost::system::error_code error;
    // The overload with an error_code keeps a failure from throwing while the caller holds the
    // cache lock.
    boost::filesystem::create_directories(folder, error);
    const std::wstring localPath = ZefUtils::Utf8ToWide((folder / iconFileName(iconUrl)).string());
    // The this pointer is both the owner that uninit cancels by and a raw pointer inside the
    // callback, so the object must not go away before its downloads are cancelled. Only the local
    // file name is reduced; the address is passed on as received.
    iconDownloader_->download(
        this, ZefUtils::Utf8ToWide(iconUrl), localPath, 0,
        [this, gameId](unsigned taskId, Download::DownloadState state, std::shared_ptr<Download::TaskInfo> task) {
            onDownloadTaskEnd(gameId, taskId, state, std::move(task));
        },
        Download::DownloadCallback());
}

void UserGameInfoManager::onDownloadTaskEnd(unsigned gameId, unsigned taskId, Download::DownloadState state,
                                            std::shared_ptr<Download::TaskInfo> task) {
    if (Framework::moveToLogicThread(callbacks_, this, &UserGameInfoManager::onDownloadTaskEnd, gameId, taskId, state,
                                     task)) {
        return;
    }
    Framework::assertOnLogicThread();
    // A failed download leaves the path empty, so the record counts as expired and is asked for
    // again after the refresh interval.
    if (state != Download::DownloadSuccess || !task) return;
    const std::wstring path = task->localPath;
    {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        // The table may have been reloaded by initFromDatabase since the download began, so the
        // game can be missing. The recent lists are updated and the signal is emitted all the
        // same.
        auto game = gameInfos_.find(gameId);
        if (game != gameInfos_.end()) {
            game->second.iconPath = path;
            if (std::shared_ptr<Database::IDatabaseManager> database = getDatabaseManager()) {
                database->updateGameIcon(gameId, path);
            } else {
                ZEF_VERIFY("Failed to get db manager");
            }
        }
        // Each entry holds its own copy of the path, so the lists of all users have to be
        // searched.
        for (auto& [uid, list] : recentGameLists_) {
            for (Data::UserRecentGameListInfo& entry : list) {
                if (entry.gameId == gameId) entry.iconPath = path;
            }
        }
    }
    emitNamedSignal<NamedSignals::UserGameIconUpdated>(gameId, boost::filesystem::path(ZefUtils::WideToUtf8(path)));
}

}  // namespace ZefCore
