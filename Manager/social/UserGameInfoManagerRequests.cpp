// The servers' side of the user game information: recent game lists (435) and game data (436).
#include <algorithm>

#include <boost/make_shared.hpp>

#include "Manager/social/UserGameInfoManager.h"
#include "host/basekit/Clock.h"
#include "host/basekit/Logger.h"
#include "host/database/IDatabaseManager.h"
#include "runtime/net/PacketDispatch.h"
#include "runtime/net/RecordCheck.h"
#include "runtime/signal/NamedSignals.h"
#include "runtime/task/ThreadCheck.h"
#include "runtime/task/TrackedTask.h"
#include "schema/Commands.h"
#include "schema/ZefData.pb.h"

namespace ZefCore {

void UserGameInfoManager::sendGameUserLogListGetRequest(uint64_t uid) {
    if (Framework::moveToLogicThread(callbacks_, this, &UserGameInfoManager::sendGameUserLogListGetRequest, uid)) {
        return;
    }
    Framework::assertOnLogicThread();
    const uint32_t now = static_cast<uint32_t>(Clock::wallSeconds());
    {
        std::lock_guard<std::mutex> lock(logListMutex_);
        auto last = logListRequestTimes_.find(uid);
        // With the default 600 seconds, a list asked for at 1000 is not asked for again before
        // 1600. The time is noted when sending, so calls made while the reply is still on its way
        // are held back too.
        if (last != logListRequestTimes_.end() &&
            static_cast<uint32_t>(last->second + logListRequestInterval_) > now) {
            return;
        }
        logListRequestTimes_[uid] = now;
    }
    if (uid == 0) return;
    auto request = boost::make_shared<ZefData::GameUserLogListGetRequest>();
    request->set_uid(uid);
    // The same pair of command and handler appears in onC2SReply, and the two places have to be
    // kept alike.
    sendRequest<ZefData::Cmd::kGameUserLogListGet>(&UserGameInfoManager::onGameUserLogListGetReply, 0ULL, request);
}

void UserGameInfoManager::sendGameUserInfoGetRequest(uint64_t uid, unsigned gameId) {
    if (Framework::moveToLogicThread(callbacks_, this, &UserGameInfoManager::sendGameUserInfoGetRequest, uid,
                                     gameId)) {
        return;
    }
    Framework::assertOnLogicThread();
    // No request times are kept here, unlike for the recent lists. The pacing comes from
    // getUserGameInfo, which looks at the stored updateTime, so as long as no record is stored
    // each call that gets that far sends again.
    if (uid == 0 || gameId == 0) return;
    auto request = boost::make_shared<ZefData::GameUserInfoGetRequest>();
    request->set_uid(uid);
    request->set_game_id(gameId);
    sendRequest<ZefData::Cmd::kGameUserInfoGet>(&UserGameInfoManager::onGameUserInfoGetReply, 0ULL, request);
}

void UserGameInfoManager::onC2SReply(const ZefData::ClientPacketHeader& header, unsigned long long context,
                                     const char* reply, unsigned replyLength, const char* request,
                                     unsigned requestLength) {
    switch (header.cmd()) {
        case ZefData::Cmd::kGameUserLogListGet:
            Net::dispatchReply<ZefData::Cmd::kGameUserLogListGet>(this, &UserGameInfoManager::onGameUserLogListGetReply,
                                                                  header, context, reply, replyLength, request,
                                                                  requestLength);
            break;
        case ZefData::Cmd::kGameUserInfoGet:
            Net::dispatchReply<ZefData::Cmd::kGameUserInfoGet>(this, &UserGameInfoManager::onGameUserInfoGetReply,
                                                               header, context, reply, replyLength, request,
                                                               requestLength);
            break;
        default:
            break;
    }
}

void UserGameInfoManager::onGameUserLogListGetReply(unsigned command, unsigned result, unsigned headerField6,
                                                    unsigned long long context,
                                                    boost::shared_ptr<ZefData::GameUserLogListGetReply> reply,
                                                    boost::shared_ptr<ZefData::GameUserLogListGetRequest> request) {
    if (Framework::moveToLogicThread(callbacks_, this, &UserGameInfoManager::onGameUserLogListGetReply, command,
                                     result, headerField6, context, reply, request)) {
        return;
    }
    Framework::assertOnLogicThread();
    const uint64_t uid = request->uid();
    if (result != 0) {
        Logger::LogA(3, "ZefUserGameInfo", "on_game_log_list_get_rep|err=%u", result);
        // Nothing came: the next call may ask again at once, not only after the interval.
        std::lock_guard<std::mutex> lock(logListMutex_);
        logListRequestTimes_.erase(uid);
        return;
    }
    {
        // Every entry is of the user asked about.
        Net::RecordCheck check("ZefUserGameInfo", command);
        check.key(uid, "uid").count(static_cast<size_t>(reply->logs_size()), Net::RecordLimits::kListEntries, "logs");
        for (int i = 0; check.ok() && i < reply->logs_size(); ++i) {
            // An entry without a uid passes and is counted as the asked user's; one with a
            // different uid rejects the whole list.
            if (reply->logs(i).has_uid()) check.same(reply->logs(i).uid(), uid, "uid");
        }
        // After a rejection the old list stays, and so does the request time, so the next request
        // waits for the interval, unlike after an error result.
        if (!check.accepted()) return;
    }
    {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        std::vector<Data::UserRecentGameListInfo>& list = recentGameLists_[uid];
        // The list is emptied and refilled under one lock, so no getter sees it half done. An
        // empty reply leaves an empty list with a time, which getUserRecentGameList answers with
        // true and no entries.
        list.clear();
        std::vector<unsigned> expired;
        for (const ZefData::GameUserLog& log : reply->logs()) {
            Data::UserRecentGameListInfo entry;
            entry.uid = uid;
            entry.gameId = log.game_id();
            entry.logTime = static_cast<int64_t>(log.recency());
            boost::shared_ptr<Data::GameDataInfo> game = getGameDataInfo(entry.gameId);
            // A game without a record counts as expired too, and this is where it gets asked for:
            // getUserRecentGameList passes over unknown games.
            if (isGameInfoExpired(game, true)) expired.push_back(entry.gameId);
            if (game) entry.iconPath = game->iconPath;
            list.push_back(std::move(entry));
        }
        const uint32_t now = static_cast<uint32_t>(Clock::wallSeconds());
        // Starts the lifetime that getUserRecentGameList measures. The same value goes to the
        // database with the list, so cache and database agree on its age.
        recentListTimes_[uid] = now;
        // Largest time first, and entries with equal times keep the order of the reply: 50, 70, 50
        // becomes 70, then the first 50, then the second.
        std::stable_sort(list.begin(), list.end(),
                         [](const Data::UserRecentGameListInfo& a, const Data::UserRecentGameListInfo& b) {
                             return a.logTime > b.logTime;
                         });
        if (std::shared_ptr<Database::IDatabaseManager> database = getDatabaseManager()) {
            database->saveUserRecentGameList(uid, list, now);
        }
        // This is already the logic thread, so the call runs inline and takes the application-list
        // lock inside the cache lock, which is the permitted order.
        if (!expired.empty()) sendAppLiteInfoListRequest(expired);
        Logger::LogA(0, "ZefUserGameInfo", "user_recent_game_list_updated|uid=%llu, gid=%u",
                     static_cast<unsigned long long>(uid), static_cast<unsigned>(list.size()));
    }
    // Emitted without the lock, so a handler can call getUserRecentGameList straight away.
    emitNamedSignal<NamedSignals::UserRecentGameListUpdated>(uid);
}

void UserGameInfoManager::onGameUserInfoGetReply(unsigned command, unsigned result, unsigned headerField6,
                                                 unsigned long long context,
                                                 boost::shared_ptr<ZefData::GameUserInfoGetReply> reply,
                                                 boost::shared_ptr<ZefData::GameUserInfoGetRequest> request) {
    if (Framework::moveToLogicThread(callbacks_, this, &UserGameInfoManager::onGameUserInfoGetReply, command, result,
                                     headerField6, context, reply, request)) {
        return;
    }
    Framework::assertOnLogicThread();
    const uint64_t uid = request->uid();
    const unsigned gameId = request->game_id();
    if (result != 0) {
        Logger::LogA(3, "ZefUserGameInfo", "on_game_usr_info_get_rep|err=%u, game=%u", result, gameId);
        // The stored record and its updateTime stay as they were, so a record that was due remains
        // due and the next getUserGameInfo may ask again.
        return;
    }
    {
        // The record, when there is one, is of the user and the game asked about.
        const ZefData::GameUserInfo& info = reply->game_user_info();
        Net::RecordCheck check("ZefUserGameInfo", command);
        check.key(uid, "uid").key(gameId, "game_id");
        // The record may leave out either id, so each is compared only when present; what is
        // stored below comes from the request.
        if (info.has_uid()) check.same(info.uid(), uid, "uid");
        if (info.has_game_id()) check.same(info.game_id(), gameId, "game_id");
        check.text(info.field3(), Net::RecordLimits::kTextBytes, "field3")
            .text(info.field4(), Net::RecordLimits::kTextBytes, "field4");
        if (!check.accepted()) return;
    }
    boost::shared_ptr<Data::UserGameInfo> copy;
    {
        std::lock_guard<std::mutex> lock(cacheMutex_);
        Data::UserGameInfo& record = userGameInfos_[uid][gameId];
        record.setInfo(reply->game_user_info());
        // Written even when the reply holds no details, so a user without data for this game is
        // not asked about again until the refresh interval has passed.
        record.updateTime = static_cast<uint64_t>(Clock::wallSeconds());
        // Set after setInfo, so the ids are those of the request even when the reply left them
        // out.
        record.uid = uid;
        record.gameId = gameId;
        // Signal handlers get their own copy, because the record in the map can change once the
        // lock is released.
        copy = boost::make_shared<Data::UserGameInfo>(record);
        if (std::shared_ptr<Database::IDatabaseManager> database = getDatabaseManager()) {
            database->saveUserGameInfo(*copy);
        }
        Logger::LogA(0, "ZefUserGameInfo", "user_game_info_updated|uid=%llu, game=%u",
                     static_cast<unsigned long long>(uid), gameId);
    }
    emitNamedSignal<NamedSignals::UserGameInfoUpdated>(uid, gameId, copy, 4u);
}

}  // namespace ZefCore
