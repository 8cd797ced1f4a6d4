/*
 * Sets the manager up and takes it down, fills its caches from the database and answers callers
 * from those caches. A getter reads under the cache lock and returns without waiting for any
 * server; what it finds missing or too old it asks for through the send methods. A caller
 * therefore sees newer data only by calling again, typically after the matching signal. Teardown
 * has a fixed order: posted work, then downloads, then tunnels.
 */
#include "Manager/social/UserGameInfoManager.h"

#include <boost/filesystem/operations.hpp>
#include <boost/make_shared.hpp>

#include "host/basekit/Clock.h"
#include "host/basekit/Logger.h"
#include "host/basekit/StringUtil.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "host/database/IDatabaseManager.h"
#include "runtime/ObjectGetters.h"

namespace ZefCore {

UserGameInfoManager::UserGameInfoManager() {
    std::shared_ptr<Config::IZefConfig> config = getConfig();
    if (!config) {
        ZEF_VERIFY("Failed to get config");
    } else {
        // Without a configuration the defaults given in the class stay in force. The intervals are
        // read before the tunnels are attached because the reply handlers compute with them.
        config->getUInt(Config::Ids::kGameInfoLifetime, infoLifetime_);
        config->getUInt(Config::Ids::kGameDataRefreshInterval, refreshInterval_);
        config->getUInt(Config::Ids::kRecentGameListRequestInterval, logListRequestInterval_);
    }
    attachC2STunnel();
    attachHttpTunnel();
}

UserGameInfoManager::~UserGameInfoManager() {
    // Posted work sends through the tunnels, and a detach drops a tunnel's service: stop the work
    // (waiting for one task under way) and the downloads before the tunnels go.
    uninit();
    detachHttpTunnel();
    detachC2STunnel();
    callbacks_.cancelAll();
}

void UserGameInfoManager::uninit() {
    // First no posted work runs any more (one running elsewhere is waited for), so nothing can
    // start a download; then the downloads under way are dropped.
    callbacks_.cancelAll();
    std::shared_ptr<Download::IZefHttpDownloader> downloader;
    {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        // Emptying the member means a second call, such as the destructor's after an explicit
        // uninit, finds nothing left to cancel.
        downloader.swap(iconDownloader_);
    }
    // Called outside the lock because onDownloadTaskEnd takes the same lock.
    if (downloader) downloader->cancelTasksOf(this);
}

void UserGameInfoManager::initFromDatabase() {
    std::shared_ptr<Database::IDatabaseManager> database = getDatabaseManager();
    if (!database) return;
    std::lock_guard<std::mutex> lock(cacheMutex_);
    database->getUserRecentGameLists(recentGameLists_, recentListTimes_);
    std::vector<Data::GameDataInfo> games;
    database->getGameDataInfoList(games);
    gameInfos_.clear();
    for (Data::GameDataInfo& game : games) gameInfos_[game.id] = std::move(game);
    // Needs the game table filled above, since each entry's icon path is copied from it. User game
    // data is loaded here only for users who have a recent list.
    for (auto& [uid, list] : recentGameLists_) {
        database->getUserGameInfos(uid, userGameInfos_);
        for (Data::UserRecentGameListInfo& entry : list) {
            auto game = gameInfos_.find(entry.gameId);
            if (game != gameInfos_.end()) entry.iconPath = game->second.iconPath;
        }
    }
}

boost::shared_ptr<Data::GameDataInfo> UserGameInfoManager::getGameDataInfo(unsigned gameId) const {
    auto found = gameInfos_.find(gameId);
    if (found == gameInfos_.end()) return boost::shared_ptr<Data::GameDataInfo>();
    return boost::make_shared<Data::GameDataInfo>(found->second);
}

bool UserGameInfoManager::isGameInfoExpired(const boost::shared_ptr<Data::GameDataInfo>& info, bool checkIcon) {
    if (!info) return true;
    if (static_cast<int64_t>(info->expireTime) < Clock::wallSeconds()) return true;
    if (!checkIcon) return false;
    // A game stored as unlisted has no icon path, so with checkIcon it counts as expired from the
    // start, whatever its time says.
    if (info->iconPath.empty()) return true;
    boost::system::error_code error;
    return !boost::filesystem::is_regular_file(boost::filesystem::path(ZefUtils::WideToUtf8(info->iconPath)), error);
}

bool UserGameInfoManager::getUserRecentGameList(uint64_t uid,
                                                std::vector<boost::shared_ptr<Data::UserRecentGameListInfo>>& out) {
    bool result = false;
    bool stale = true;
    {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        auto time = recentListTimes_.find(uid);
        if (time != recentListTimes_.end()) {
            const uint32_t now = static_cast<uint32_t>(Clock::wallSeconds());
            // The unsigned difference wraps when the stored time lies ahead of the clock: now 1000
            // and stored 1010 give 4294967286, far beyond the default lifetime, so the list is
            // stale.
            stale = static_cast<uint32_t>(now - time->second) > infoLifetime_;
        }
        auto list = recentGameLists_.find(uid);
        if (list != recentGameLists_.end()) {
            result = true;
            std::vector<unsigned> expired;
            for (const Data::UserRecentGameListInfo& entry : list->second) {
                boost::shared_ptr<Data::GameDataInfo> game = getGameDataInfo(entry.gameId);
                // Hidden, invalid and unknown games are left out, so the result can be true with
                // nothing added. The output is appended to, not cleared.
                if (!isValidAndDisplayable(game)) continue;
                out.push_back(boost::make_shared<Data::UserRecentGameListInfo>(entry));
                // For a stale list the games are not asked for here, because the reply to the list
                // request checks each of them itself.
                if (!stale && isGameInfoExpired(game, true)) expired.push_back(entry.gameId);
            }
            if (!stale && !expired.empty()) sendAppLiteInfoListRequest(expired);
        }
    }
    if (stale) sendGameUserLogListGetRequest(uid);
    return result;
}

bool UserGameInfoManager::getUserGameInfo(uint64_t uid, unsigned gameId, boost::shared_ptr<Data::UserGameInfo>& out) {
    bool ask = true;
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        boost::shared_ptr<Data::GameDataInfo> game = getGameDataInfo(gameId);
        if (isGameInfoExpired(game, true)) {
            sendAppLiteInfoListRequest(std::vector<unsigned>{gameId});
        } else if (!game->displayable) {
            return false;
        }
        auto user = userGameInfos_.find(uid);
        if (user != userGameInfos_.end()) {
            auto record = user->second.find(gameId);
            if (record != user->second.end()) {
                out = boost::make_shared<Data::UserGameInfo>(record->second);
                found = true;
                // With an update at 1000 and the default 900 seconds, due is 1900 and the first
                // call that asks again comes at 1901.
                const uint64_t due = record->second.updateTime + static_cast<uint64_t>(refreshInterval_);
                ask = static_cast<int64_t>(due) < Clock::wallSeconds();
            }
        }
        // An expired record gets past the early return above, so its flag is tested again here:
        // cached user data is still handed out, but no new data is asked for. The pointer is empty
        // when the table has no record.
        if (game && !game->displayable) ask = false;
    }
    if (ask) sendGameUserInfoGetRequest(uid, gameId);
    return found;
}

bool UserGameInfoManager::getGameInfoList(const std::vector<GameInfoEntry>& games,
                                          std::vector<std::wstring>& iconPaths) {
    iconPaths.clear();
    std::vector<unsigned> expired;
    for (const GameInfoEntry& entry : games) {
        boost::shared_ptr<Data::GameDataInfo> game;
        {
            std::lock_guard<std::mutex> lock(cacheMutex_);
            game = getGameDataInfo(entry.gameId);
            if (game && game->valid && isGameInfoExpired(game, true)) expired.push_back(entry.gameId);
        }
        // One path per entry in the order of the input, empty where the game may not be shown, so
        // the caller can match the two lists by index.
        iconPaths.push_back(isValidAndDisplayable(game) ? game->iconPath : std::wstring());
    }
    if (!expired.empty()) sendAppLiteInfoListRequest(expired);
    return true;
}

bool UserGameInfoManager::getGameName(unsigned gameId, std::string& name) {
    name.clear();
    {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        boost::shared_ptr<Data::GameDataInfo> game = getGameDataInfo(gameId);
        if (game && static_cast<int64_t>(game->expireTime) >= Clock::wallSeconds()) name = game->name;
    }
    // An empty name is the caller's only sign that nothing usable was cached, since the return
    // value is true either way.
    if (name.empty()) {
        Logger::LogA(2, "ZefUserGameInfo", "game_info_expired|id=%u", gameId);
        sendAppLiteInfoListRequest(std::vector<unsigned>{gameId});
    }
    return true;
}

bool UserGameInfoManager::refreshGameInfoIfExpired(unsigned gameId, bool checkIcon) {
    std::lock_guard<std::mutex> lock(cacheMutex_);
    const bool expired = isGameInfoExpired(getGameDataInfo(gameId), checkIcon);
    if (expired) sendAppLiteInfoListRequest(std::vector<unsigned>{gameId});
    // Tells whether the record is expired, not whether a request went out: the send method leaves
    // out an id asked for recently.
    return expired;
}

bool UserGameInfoManager::isGameDisplayable(unsigned gameId) {
    std::lock_guard<std::mutex> lock(cacheMutex_);
    auto found = gameInfos_.find(gameId);
    // An unknown game counts as displayable here, the opposite of isValidAndDisplayable, until a
    // stored record says otherwise.
    return found == gameInfos_.end() || (found->second.valid && found->second.displayable);
}

}  // namespace ZefCore
