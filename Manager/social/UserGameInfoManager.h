#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Manager/social/IUserGameInfoManager.h"
#include "host/datamodel/GameDataInfo.h"
#include "host/datamodel/UserGameInfo.h"
#include "host/datamodel/UserRecentGameListInfo.h"
#include "host/net/IZefHttpDownloader.h"
#include "runtime/net/ZefTunnels.h"
#include "runtime/task/CallbackHolder.h"

namespace ZefData {
class AppLiteInfoListReply;
class AppLiteInfoListRequest;
class GameUserInfoGetReply;
class GameUserInfoGetRequest;
class GameUserLogListGetReply;
class GameUserLogListGetRequest;
}  // namespace ZefData

namespace ZefCore {

// The games users play: the game table (short records from the application-list service, with
// an expiry time and a downloaded icon), each user's recent game list (command 435) and each
// user's game data per game (command 436). Getters answer from the caches on any thread and ask
// the servers for what is missing or stale; replies change the caches on the logic thread and
// are announced by named signals, emitted after the cache lock is released.
//
// Lock order: the cache lock before the application-list lock; the log-list lock alone.
class UserGameInfoManager : public IUserGameInfoManager,
                            public Net::ZefC2STunnelBase<UserGameInfoManager>,
                            public Net::ZefHttpTunnelBase<UserGameInfoManager> {
public:
    UserGameInfoManager();
    ~UserGameInfoManager() override;
    UserGameInfoManager(const UserGameInfoManager&) = delete;
    UserGameInfoManager& operator=(const UserGameInfoManager&) = delete;

    void uninit() override;
    void initFromDatabase() override;
    bool getUserRecentGameList(uint64_t uid,
                               std::vector<boost::shared_ptr<Data::UserRecentGameListInfo>>& out) override;
    bool getUserGameInfo(uint64_t uid, unsigned gameId, boost::shared_ptr<Data::UserGameInfo>& out) override;
    bool getGameInfoList(const std::vector<GameInfoEntry>& games, std::vector<std::wstring>& iconPaths) override;
    bool getGameName(unsigned gameId, std::string& name) override;
    bool refreshGameInfoIfExpired(unsigned gameId, bool checkIcon) override;
    bool isGameDisplayable(unsigned gameId) override;

    // Requests. Each moves itself to the logic thread.
    void sendGameUserLogListGetRequest(uint64_t uid);
    void sendGameUserInfoGetRequest(uint64_t uid, unsigned gameId);
    // Asks the application-list service for these games; an id asked for within the refresh
    // interval is left out.
    void sendAppLiteInfoListRequest(const std::vector<unsigned>& gameIds);

    // Replies.
    void onC2SReply(const ZefData::ClientPacketHeader& header, unsigned long long context, const char* reply,
                    unsigned replyLength, const char* request, unsigned requestLength) override;
    void onGameUserLogListGetReply(unsigned command, unsigned result, unsigned headerField6,
                                   unsigned long long context,
                                   boost::shared_ptr<ZefData::GameUserLogListGetReply> reply,
                                   boost::shared_ptr<ZefData::GameUserLogListGetRequest> request);
    void onGameUserInfoGetReply(unsigned command, unsigned result, unsigned headerField6, unsigned long long context,
                                boost::shared_ptr<ZefData::GameUserInfoGetReply> reply,
                                boost::shared_ptr<ZefData::GameUserInfoGetRequest> request);
    void onHttpReply(const std::string& apiName, unsigned status, boost::shared_ptr<ZefData::BaseHttpPacket> request,
                     const std::string& body) override;
    void onAppLiteInfoListReply(const std::string& apiName, unsigned status,
                                boost::shared_ptr<ZefData::AppLiteInfoListReply> reply,
                                boost::shared_ptr<ZefData::AppLiteInfoListRequest> request);
    // A finished icon download: on success the path goes into the game table, every recent list
    // and the database, and "UserGameIconUpdated" is emitted.
    void onDownloadTaskEnd(unsigned gameId, unsigned taskId, Download::DownloadState state,
                           std::shared_ptr<Download::TaskInfo> task);

    // The file name an icon address is stored under: the address's last element without query
    // or fragment, reduced to [A-Za-z0-9._-] (others become "_"), at most 128 characters; a name
    // that is empty or starts with "." becomes "icon". Never leaves the game's folder.
    static std::string iconFileName(const std::string& iconUrl);

private:
    using UserGameInfoMap = std::unordered_map<uint64_t, std::unordered_map<uint32_t, Data::UserGameInfo>>;
    using RecentGameListMap = std::unordered_map<uint64_t, std::vector<Data::UserRecentGameListInfo>>;

    // With the cache lock held: a copy of the game's record, empty when the table has none.
    boost::shared_ptr<Data::GameDataInfo> getGameDataInfo(unsigned gameId) const;
    // Expired when there is no record, its time has passed, or (with checkIcon) its icon is not
    // an existing regular file.
    static bool isGameInfoExpired(const boost::shared_ptr<Data::GameDataInfo>& info, bool checkIcon);
    // On the logic thread with the cache lock held: fetches the icon into the game's folder.
    void downloadGameIcon(unsigned gameId, const std::string& iconUrl);
    static bool isValidAndDisplayable(const boost::shared_ptr<Data::GameDataInfo>& info) {
        return info && info->valid && info->displayable;
    }

    // Intervals in seconds, read at construction.
    uint32_t infoLifetime_ = 86400;
    uint32_t refreshInterval_ = 900;
    uint32_t logListRequestInterval_ = 600;

    std::mutex cacheMutex_;
    UserGameInfoMap userGameInfos_;
    RecentGameListMap recentGameLists_;
    std::unordered_map<uint64_t, uint32_t> recentListTimes_;
    std::unordered_map<uint32_t, Data::GameDataInfo> gameInfos_;
    // Also under the cache lock: looked up at the first icon download, dropped by uninit.
    std::shared_ptr<Download::IZefHttpDownloader> iconDownloader_;
    std::wstring appsCacheFolder_;

    std::mutex logListMutex_;
    std::unordered_map<uint64_t, uint32_t> logListRequestTimes_;
    std::mutex appListMutex_;
    std::unordered_map<uint32_t, uint32_t> appListRequestTimes_;

    Framework::CallbackHolder callbacks_;
};

}  // namespace ZefCore
