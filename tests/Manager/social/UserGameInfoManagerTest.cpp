/*
 * Runs UserGameInfoManager against a loopback packet peer, a local HTTP server and the host's
 * database, while a test clock decides what counts as stale. A typical test plants rows, calls
 * initFromDatabase, uses the getters or send methods, and then compares the requests that arrived,
 * the signals raised and the rows stored. Work moves to the logic thread, so a check has to wait
 * for a signal, a log line or a drained thread first. To show that a request was not sent, the
 * helpers send a marker behind it and wait for the marker. Rows, scripted replies and recorders
 * must therefore be in place before the call that needs them.
 */
#include "Manager/social/UserGameInfoManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <tuple>
#include <boost/filesystem/operations.hpp>
#include <string>
#include <vector>

#include <boost/algorithm/string.hpp>

#include "host/basekit/Clock.h"
#include "host/basekit/StringUtil.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "host/datamodel/HttpPacketCreator.h"
#include "host/net/IZefHttpDownloader.h"
#include "runtime/ObjectGetters.h"
#include "host/database/DatabaseManager.h"
#include "host/net/ZefNetworkManager.h"
#include "runtime/net/RequestResults.h"
#include "runtime/signal/NamedSignals.h"
#include "schema/Commands.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/SignalRecorder.h"
#include "tests/support/TaskSync.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestHost.h"
#include "tests/support/RequestOutcomes.h"

namespace {

using namespace std::chrono_literals;
using ZefCore::UserGameInfoManager;
using ZefData::Cmd::kGameUserInfoGet;
using ZefData::Cmd::kGameUserLogListGet;

// The expected boundaries are written as offsets from this time. It fits in 32 bits, which the
// casts to the lists' uint32_t receive time rely on.
constexpr int64_t kStart = 1700000000;
// Later than any time the tests set, the latest being kStart + 90000, so a planted record with
// this expiry does not age out. It can still count as expired for want of an icon.
constexpr uint64_t kFarFuture = 4000000000ULL;
using Ids = std::vector<unsigned>;
using Uids = std::vector<uint64_t>;

// The parts of a recent-list row that vary between tests. The uid is given once per list, by
// plantList or logReply.
struct Entry {
    unsigned gameId;
    int64_t logTime;
};

// Shared set-up for the manager tests. Members are built in the order they are declared and
// destroyed in reverse, so the clock exists before the host starts and outlives it, while the peer
// and the server are gone before the host is.
class UserGameInfoManagerTest : public ::testing::Test {
protected:
    // The configuration is filled in before the first request is made, because the list service's
    // address, the locale and the country in the requests come from it. The test goes on only when
    // both ends of the packet connection are up.
    void SetUp() override {
        host.config()->setString(Config::Ids::kAppListServiceUrl, server.url("/apps"));
        host.config()->setString(Config::Ids::kLanguage, "en");
        host.config()->setString(Config::Ids::kSelectedRegion, "US");
        network()->setServerAddresses({peer.address()});
        ASSERT_TRUE(network()->connect());
        // The deadline uses the real steady clock. The test clock stands still unless a test moves
        // it, so it could not end this loop.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!network()->isConnected()) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(1ms);
        }
        // A client can see its connection as open before the other side has accepted it, so the
        // peer is waited for as well.
        ASSERT_TRUE(peer.waitForConnections(1));
    }
    // Runs before the fixture's members are destroyed, so the network stops while the peer it
    // talks to still exists.
    void TearDown() override { network()->stop(); }

    std::shared_ptr<Net::ZefNetworkManager> network() { return host.host().networkManager(); }
    std::shared_ptr<Database::DatabaseManager> database() { return host.host().databaseManager(); }

    // Takes an absolute time, not a step. Tests pass kStart plus an offset, and two calls do not
    // add up.
    void setNow(int64_t seconds) { clock.setWallSeconds(seconds); }

    // A game record; with an icon, a real file at its path.
    void plantGame(unsigned id, unsigned flag, uint64_t expireTime = kFarFuture, bool withIcon = true) {
        // Stays empty without an icon. The record is then otherwise current, but
        // refreshGameInfoIfExpired(id, true) still reports it as expired.
        std::wstring icon;
        if (withIcon) {
            const std::string path = icons.file(std::to_string(id) + ".png");
            // The temporary stream closes at the end of the statement, so the file is complete on
            // disk before the record that names it is saved.
            std::ofstream(path) << "png";
            icon = ZefUtils::Utf8ToWide(path);
        }
        ASSERT_TRUE(database()->saveGameDataInfo(Data::GameDataInfo(id, "game" + std::to_string(id), icon, flag, expireTime)));
    }
    // Stores a list as if it had arrived at receiveTime, from which its life of 86400 seconds is
    // counted. Empty entries still store a list, which is different from having none: the getter
    // answers true for the first and false for the second.
    void plantList(uint64_t uid, const std::vector<Entry>& entries, uint32_t receiveTime) {
        std::vector<Data::UserRecentGameListInfo> list;
        for (const Entry& e : entries) {
            Data::UserRecentGameListInfo info;
            info.uid = uid;
            info.gameId = e.gameId;
            info.logTime = e.logTime;
            list.push_back(info);
        }
        ASSERT_TRUE(database()->saveUserRecentGameList(uid, list, receiveTime));
    }
    std::wstring iconOf(unsigned id) { return ZefUtils::Utf8ToWide(icons.file(std::to_string(id) + ".png")); }

    // Waits until everything the manager has posted ran and every request it sent before reached
    // the peer: one marker request travels behind them on the same connection.
    void syncNetwork() {
        // Sends are handed to the logic thread first. If the marker went out before that thread
        // was drained, it could overtake the requests it is meant to follow.
        ASSERT_TRUE(ZefTest::drainLogicThread());
        ASSERT_TRUE(network()->sendEmptyRequest(ZefData::Cmd::kTagAdd, Net::StatusCallback(), 0));
        // The peer counts commands over the whole test, so each call has to wait for one marker
        // more than the last. A failed assertion here leaves only this helper, not the calling
        // test.
        ASSERT_TRUE(peer.waitForCommand(ZefData::Cmd::kTagAdd, ++markers));
    }
    // Gives the uids of the recent-list requests since the test began, in arrival order and with
    // repeats. Expected values are therefore the whole history: {5, 5} means one earlier request
    // and one new one.
    Uids sent435() {
        Uids uids;
        for (const auto& packet : peer.packetsOf(kGameUserLogListGet)) {
            ZefData::GameUserLogListGetRequest request;
            EXPECT_TRUE(request.ParseFromString(packet.body));
            uids.push_back(request.uid());
        }
        return uids;
    }
    // The same running history for game data requests, as pairs of uid and game id.
    std::vector<std::pair<uint64_t, unsigned>> sent436() {
        std::vector<std::pair<uint64_t, unsigned>> sent;
        for (const auto& packet : peer.packetsOf(kGameUserInfoGet)) {
            ZefData::GameUserInfoGetRequest request;
            EXPECT_TRUE(request.ParseFromString(packet.body));
            sent.emplace_back(request.uid(), request.game_id());
        }
        return sent;
    }

    // The query parameters of each application-list request, in arrival order.
    std::vector<std::map<std::string, std::string>> httpRequests() {
        std::vector<std::map<std::string, std::string>> result;
        for (const auto& request : server.requests()) {
            // A request without a query leaves an empty map here, so positions in the result still
            // match server.requests().
            std::map<std::string, std::string> params;
            std::vector<std::string> parts;
            boost::split(parts, request.query, boost::is_any_of("&"));
            for (const std::string& part : parts) {
                const size_t eq = part.find('=');
                if (eq == std::string::npos) continue;
                // Only the escaped comma is turned back, which is enough for id lists: "7%2C8"
                // becomes "7,8".
                params[part.substr(0, eq)] = boost::replace_all_copy(part.substr(eq + 1), "%2C", ",");
            }
            result.push_back(params);
        }
        return result;
    }
    // Waits until the application-list requests made so far reached the server: a request for
    // a fresh id travels behind them. Gives the requests made before the marker.
    std::vector<std::string> appIdsSent(UserGameInfoManager& manager) {
        // The number goes up with each call because requests are throttled per game, so a marker
        // used twice would be held back and the wait would run out. Markers start at 100001 and so
        // have six digits.
        const unsigned marker = 100000 + ++httpMarkers;
        manager.sendAppLiteInfoListRequest(Ids{marker});
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        std::vector<std::string> ids;
        while (std::chrono::steady_clock::now() < deadline) {
            // The server's list is read from its start on each round, so ids kept from the round
            // before would be counted twice.
            ids.clear();
            bool seen = false;
            for (auto& params : httpRequests()) {
                if (params["app_ids"] == std::to_string(marker)) {
                    // Only this call's marker ends the wait. Markers of earlier calls match
                    // neither branch, as they are six characters long and the next one takes
                    // shorter values. A test that asks for a list of six or more characters would
                    // not see it here.
                    seen = true;
                } else if (params["app_ids"].size() < 6) {
                    ids.push_back(params["app_ids"]);
                }
            }
            if (seen) return ids;
            std::this_thread::sleep_for(1ms);
        }
        // The ASSERT macros need a function that returns void, so the failure is recorded here and
        // the ids found so far are returned.
        ADD_FAILURE() << "the marker request did not arrive";
        return ids;
    }

    Clock::TestClock clock{Clock::TestClock::Start{std::nullopt, kStart, std::nullopt, std::nullopt, std::nullopt}};
    ZefTest::TestHost host;
    NamedSignalHolder signals = createNamedSignals();
    ZefTest::LoopbackPeer peer;
    ZefTest::HttpTestServer server;
    ZefTest::TempDir icons;
    // Number of packet markers sent so far, which is also the count syncNetwork waits for.
    size_t markers = 0;
    // Number of HTTP markers sent so far. It is added to 100000 to give a fresh game id.
    unsigned httpMarkers = 0;
};

TEST_F(UserGameInfoManagerTest, FlagsDecideWhatIsShown) {
    // 1 valid and displayable, 0 valid only, 3 displayable only, 2 neither; 9 never seen.
    plantGame(1, 1);
    plantGame(2, 0);
    plantGame(3, 3);
    plantGame(4, 2);
    // Received at the current time, so the list is not stale and reading it sends nothing. The
    // five entries cover the four flags and one game without a record.
    plantList(100, {{1, 50}, {2, 40}, {3, 30}, {9, 20}, {4, 10}}, static_cast<uint32_t>(kStart));
    plantList(300, {}, static_cast<uint32_t>(kStart));

    UserGameInfoManager manager;
    manager.initFromDatabase();

    // Being displayable takes both properties: game 2 lacks one, game 3 the other and game 4 both.
    // Game 9 has no record and counts as displayable until one says otherwise.
    EXPECT_TRUE(manager.isGameDisplayable(1));
    EXPECT_FALSE(manager.isGameDisplayable(2));
    EXPECT_FALSE(manager.isGameDisplayable(3));
    EXPECT_FALSE(manager.isGameDisplayable(4));
    EXPECT_TRUE(manager.isGameDisplayable(9));

    // The old value shows that getGameInfoList replaces its output, unlike getUserRecentGameList
    // below, which appends.
    std::vector<std::wstring> paths{L"stale"};
    EXPECT_TRUE(manager.getGameInfoList({{1, 0}, {2, 0}, {9, 7}, {3, 0}, {4, 0}, {1, 0}}, paths));
    // One path comes back per pair, in the order asked and with repeats, so callers can match them
    // by position. Games that are hidden or have no record give an empty path instead of being
    // left out.
    EXPECT_EQ(paths, (std::vector<std::wstring>{iconOf(1), L"", L"", L"", L"", iconOf(1)}));

    // Only the displayable entry is listed, with the game table's icon; `out` is appended to.
    std::vector<boost::shared_ptr<Data::UserRecentGameListInfo>> out(1);
    EXPECT_TRUE(manager.getUserRecentGameList(100, out));
    // One empty pointer was there before and one entry was added. Game 9 is missing although
    // isGameDisplayable(9) is true: without a record an entry is not listed.
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1]->gameId, 1u);
    EXPECT_EQ(out[1]->logTime, 50);
    EXPECT_EQ(out[1]->iconPath, iconOf(1));

    out.clear();
    EXPECT_TRUE(manager.getUserRecentGameList(300, out));  // an empty list is a list
    EXPECT_TRUE(out.empty());
    EXPECT_FALSE(manager.getUserRecentGameList(200, out));  // no list: asked for
    syncNetwork();
    // Users 100 and 300 have current lists, the second an empty one, so only the user without a
    // list is asked for.
    EXPECT_EQ(sent435(), (Uids{200}));
    // Nothing here was expired: no record was asked for.
    EXPECT_TRUE(appIdsSent(manager).empty());
}

TEST_F(UserGameInfoManagerTest, RecentListLifetimeBoundary) {
    plantGame(1, 1);
    plantList(100, {{1, 5}}, static_cast<uint32_t>(kStart));
    UserGameInfoManager manager;
    manager.initFromDatabase();
    std::vector<boost::shared_ptr<Data::UserRecentGameListInfo>> out;

    // The last second of the list's life: receive time + 86400 equals the current time, and that
    // still counts as current.
    setNow(kStart + 86400);
    EXPECT_TRUE(manager.getUserRecentGameList(100, out));
    syncNetwork();
    EXPECT_TRUE(sent435().empty());

    // One second later the same call also sends a request, without waiting for its reply before it
    // answers.
    setNow(kStart + 86401);
    EXPECT_TRUE(manager.getUserRecentGameList(100, out));
    syncNetwork();
    EXPECT_EQ(sent435(), (Uids{100}));
    // The vector was not cleared between the calls, so each of them added its one entry.
    EXPECT_EQ(out.size(), 2u);  // a stale list is still answered
}

TEST_F(UserGameInfoManagerTest, GameDataRefreshBoundaryAndHiddenGames) {
    plantGame(1, 1);
    plantGame(2, 0);  // current, valid, not displayable
    plantList(100, {{1, 5}}, static_cast<uint32_t>(kStart));
    for (unsigned game : {1u, 2u}) {
        Data::UserGameInfo info;
        info.uid = 100;
        info.gameId = game;
        info.field3 = "level " + std::to_string(game);
        // With a life of 900 seconds this record runs out exactly at kStart, so the first read is
        // on the boundary and moving the clock by one second crosses it.
        info.updateTime = static_cast<uint64_t>(kStart - 900);
        ASSERT_TRUE(database()->saveUserGameInfo(info));
    }
    UserGameInfoManager manager;
    manager.initFromDatabase();

    boost::shared_ptr<Data::UserGameInfo> out;
    EXPECT_TRUE(manager.getUserGameInfo(100, 1, out));  // updateTime + 900 == now: not asked
    ASSERT_TRUE(out);
    EXPECT_EQ(out->field3, "level 1");
    syncNetwork();
    EXPECT_TRUE(sent436().empty());

    setNow(kStart + 1);
    // The old record is still handed out. The refresh it starts does not change the answer of this
    // call.
    EXPECT_TRUE(manager.getUserGameInfo(100, 1, out));
    // A hidden game answers false and asks nothing, although its record is cached.
    boost::shared_ptr<Data::UserGameInfo> hidden;
    EXPECT_FALSE(manager.getUserGameInfo(100, 2, hidden));
    EXPECT_FALSE(hidden);
    syncNetwork();
    // Both records are equally old, so the missing request for game 2 comes from its being hidden,
    // not from its age.
    EXPECT_EQ(sent436(), (std::vector<std::pair<uint64_t, unsigned>>{{100, 1}}));
    EXPECT_TRUE(appIdsSent(manager).empty());
}

TEST_F(UserGameInfoManagerTest, RequestThrottles) {
    UserGameInfoManager manager;
    // The requests move to the logic thread, which reads the clock: let them run before it moves.
    manager.sendGameUserLogListGetRequest(5);
    // Falls in the same second as the call before it and is held back by the time recorded for
    // user 5.
    manager.sendGameUserLogListGetRequest(5);
    ASSERT_TRUE(ZefTest::drainLogicThread());
    // One second short of the 600-second interval, so the third call is held back too and the peer
    // sees a single request.
    setNow(kStart + 599);
    manager.sendGameUserLogListGetRequest(5);
    syncNetwork();
    EXPECT_EQ(sent435(), (Uids{5}));

    setNow(kStart + 600);  // recorded time + 600: goes out
    manager.sendGameUserLogListGetRequest(5);
    // A zero uid or a zero game id sends nothing. Of this call and the two after it, none shows up
    // in the expected lists below.
    manager.sendGameUserLogListGetRequest(0);
    manager.sendGameUserInfoGetRequest(5, 0);
    manager.sendGameUserInfoGetRequest(0, 7);
    manager.sendGameUserInfoGetRequest(5, 7);
    manager.sendGameUserInfoGetRequest(5, 7);  // no interval of its own
    syncNetwork();
    EXPECT_EQ(sent435(), (Uids{5, 5}));
    // Two equal calls in the same second give two requests, so the interval for recent lists does
    // not apply to game data.
    EXPECT_EQ(sent436(), (std::vector<std::pair<uint64_t, unsigned>>{{5, 7}, {5, 7}}));
}

// Builds a reply to the recent-list request. Each entry carries its own uid, so passing one other
// than the requested user makes a reply the manager refuses. Empty entries make a valid reply with
// an empty list.
ZefData::GameUserLogListGetReply logReply(const std::vector<Entry>& entries, uint64_t uid = 100) {
    ZefData::GameUserLogListGetReply reply;
    for (const Entry& e : entries) {
        ZefData::GameUserLog* log = reply.add_logs();
        log->set_uid(uid);
        log->set_game_id(e.gameId);
        log->set_recency(static_cast<uint32_t>(e.logTime));
    }
    return reply;
}

// Reduces a list to its log times, so that its order and its length are checked in one comparison.
std::vector<int64_t> logTimes(const std::vector<boost::shared_ptr<Data::UserRecentGameListInfo>>& list) {
    std::vector<int64_t> times;
    for (const auto& entry : list) times.push_back(entry->logTime);
    return times;
}

// A recent-game request holds back the next one for the interval only when it brought a list;
// one that got none, whatever became of it, lets the next call ask at once.
TEST_F(UserGameInfoManagerTest, OnlyAnAnsweredRecentListRequestHoldsBackTheNext) {
    // Matches the step of 30 seconds by which the timeout row moves the clock below.
    network()->setRequestTimeout(30s);
    using namespace ZefTest;
    using Row = RequestOutcomeRow;
    // A reference keeps this an array, which the index arithmetic on the row's address below
    // depends on.
    const auto& rows = kRequestOutcomes;
    UserGameInfoManager manager;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // A capture per row: the refused row's failure line is the lost row's too.
        ZefTest::LogCapture log;
        // Each row has a user of its own, from 200 upwards, so a time recorded in one row cannot
        // hold back a request in another.
        const uint64_t uid = 200 + static_cast<uint64_t>(&row - rows);
        peer.clearScript();
        ZefTest::LoopbackPeer::Reply answer = ZefTest::LoopbackPeer::replyWith(logReply({}));
        if (row.outcome == kError) answer = ZefTest::LoopbackPeer::Reply{};
        if (row.outcome == kError) answer.err = row.result;
        // The length byte announces five bytes but only two follow, so protobuf fails to parse the
        // body. The literal is split because "a" and "b" are hex digits and would otherwise be
        // read as part of the escape.
        if (row.outcome == kUnparsable) answer.body = std::string("\x0a\x05" "ab", 4);
        // The other outcomes get no scripted answer: they end by the clock, by a dropped
        // connection or by having no connection at all.
        if (row.outcome == kReply || row.outcome == kError || row.outcome == kUnparsable) {
            peer.replyTo(kGameUserLogListGet, answer);
        }
        if (row.outcome == kLost) peer.disconnectOn(kGameUserLogListGet);
        // The connection is closed before the send, so this request does not reach the peer, and
        // the wait for its arrival below is skipped for this row.
        if (row.outcome == kRefused) network()->disconnect();
        const size_t before = peer.packetsOf(kGameUserLogListGet).size();
        manager.sendGameUserLogListGetRequest(uid);
        if (row.outcome != kRefused) {
            // The request must be on its way before the clock moves. If the clock jumped first,
            // the request would start its timeout after the jump and not run out.
            ASSERT_TRUE(peer.waitForCommand(kGameUserLogListGet, before + 1));
        }
        if (row.outcome == kTimeOut) clock.advance(30s);
        // The log line that shows the request is over. A list is logged with the row's uid, and
        // the other outcomes with the row's error number.
        const std::string ended = row.outcome == kReply
                                      ? "user_recent_game_list_updated|uid=" + std::to_string(uid)
                                      : "on_game_log_list_get_rep|err=" + std::to_string(row.result);
        ASSERT_TRUE(ZefTest::eventually([&] { return log.contains(ended); }));
        // The line can be written before the handler is done, so what is left on the logic thread
        // has to finish before the next request is judged.
        ASSERT_TRUE(ZefTest::drainLogicThread());

        // Some rows leave the connection closed. It is opened again so that the second request can
        // be counted at the peer.
        if (!network()->isConnected()) {
            ASSERT_TRUE(network()->connect());
            ASSERT_TRUE(ZefTest::eventually([&] { return network()->isConnected(); }));
        }
        // Removes the row's answer or disconnect, which would otherwise also act on the second
        // request.
        peer.clearScript();
        const size_t sent = peer.packetsOf(kGameUserLogListGet).size();
        manager.sendGameUserLogListGetRequest(uid);
        syncNetwork();
        // The clock has moved by 30 seconds at most within a row, well inside the 600-second
        // interval. A time left behind by a request without a list would therefore hold this one
        // back and show up as a missing packet.
        EXPECT_EQ(peer.packetsOf(kGameUserLogListGet).size(), sent + (row.outcome == kReply ? 0 : 1));
    }
}

TEST_F(UserGameInfoManagerTest, RecentListRepliesAreSortedStoredAndAnnounced) {
    for (unsigned game : {1u, 2u, 3u}) plantGame(game, 1);
    ZefTest::SignalRecorder recorder;
    ASSERT_TRUE(recorder.record<void(uint64_t)>("UserRecentGameListUpdated"));
    ZefTest::LogCapture log;
    UserGameInfoManager manager;
    manager.initFromDatabase();

    // A handler of the signal may call the getters.
    std::atomic<int> seenInHandler{-1};
    auto connection = SingletonT<Framework::SignalManager2>::getInstance()->connect<void(uint64_t)>(
        "UserRecentGameListUpdated",
        [&](uint64_t uid) {
            std::vector<boost::shared_ptr<Data::UserRecentGameListInfo>> list;
            manager.getUserRecentGameList(uid, list);
            // The starting value of -1 tells a handler that did not run from one that found an
            // empty list. Reading 3 here shows that the new list was in place before the signal
            // went out.
            seenInHandler = static_cast<int>(list.size());
        },
        "test");

    // The log times arrive as 5, 9, 7, in neither rising nor falling order, so the order checked
    // below has to come from the manager.
    peer.replyTo(kGameUserLogListGet, ZefTest::LoopbackPeer::replyWith(logReply({{1, 5}, {2, 9}, {3, 7}})));
    std::vector<boost::shared_ptr<Data::UserRecentGameListInfo>> out;
    // Nothing is cached yet, so the answer is false and no entry is added, but the call sends the
    // request that the scripted reply answers.
    EXPECT_FALSE(manager.getUserRecentGameList(100, out));
    ASSERT_TRUE(recorder.waitFor("UserRecentGameListUpdated", 1));
    // The recorder is called before the handler connected above, so its count can be reached while
    // that handler still has to run.
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_EQ(std::get<0>(recorder.calls<void(uint64_t)>("UserRecentGameListUpdated")[0]), 100u);
    EXPECT_EQ(seenInHandler.load(), 3);
    EXPECT_TRUE(log.contains("user_recent_game_list_updated|uid=100, gid=3"));

    EXPECT_TRUE(manager.getUserRecentGameList(100, out));
    // Newest first: games 2, 3 and 1.
    EXPECT_EQ(logTimes(out), (std::vector<int64_t>{9, 7, 5}));
    EXPECT_EQ(out[0]->uid, 100u);
    // The reply carries no icons, so the path comes from the record planted for game 2.
    EXPECT_EQ(out[0]->iconPath, iconOf(2));

    std::unordered_map<uint64_t, std::vector<Data::UserRecentGameListInfo>> stored;
    std::unordered_map<uint64_t, uint32_t> times;
    ASSERT_TRUE(database()->getUserRecentGameLists(stored, times));
    ASSERT_EQ(stored[100].size(), 3u);
    // The rows come back from the database newest first as well.
    EXPECT_EQ(stored[100][0].logTime, 9);
    EXPECT_EQ(stored[100][2].logTime, 5);
    // The receive time is taken from the clock when the reply arrives. It is not one of the log
    // times.
    EXPECT_EQ(times[100], static_cast<uint32_t>(kStart));

    UserGameInfoManager reloaded;
    reloaded.initFromDatabase();
    out.clear();
    EXPECT_TRUE(reloaded.getUserRecentGameList(100, out));
    EXPECT_EQ(logTimes(out), (std::vector<int64_t>{9, 7, 5}));
    // The second entry is game 3, with log time 7.
    EXPECT_EQ(out[1]->iconPath, iconOf(3));
    syncNetwork();
    EXPECT_EQ(sent435(), (Uids{100}));  // the reloaded list is current
}

TEST_F(UserGameInfoManagerTest, EmptyAndFailedRecentListReplies) {
    plantGame(1, 1);
    ZefTest::SignalRecorder recorder;
    ASSERT_TRUE(recorder.record<void(uint64_t)>("UserRecentGameListUpdated"));
    ZefTest::LogCapture log;
    UserGameInfoManager manager;
    manager.initFromDatabase();

    peer.replyTo(kGameUserLogListGet, ZefTest::LoopbackPeer::replyWith(logReply({{1, 5}})));
    manager.sendGameUserLogListGetRequest(100);
    ASSERT_TRUE(recorder.waitFor("UserRecentGameListUpdated", 1));

    // An error keeps the list and its receive time.
    ZefTest::LoopbackPeer::Reply failure;
    failure.err = 5;
    peer.replyTo(kGameUserLogListGet, failure);
    // Past the 600-second interval counted from the good reply at kStart, so this request is sent
    // and meets the failure.
    setNow(kStart + 700);
    manager.sendGameUserLogListGetRequest(100);
    // Proves that the request arrived, not that its reply was handled, so the loop below waits for
    // the log line as well.
    syncNetwork();
    ASSERT_TRUE(ZefTest::drainLogicThread());
    const auto failedDeadline = std::chrono::steady_clock::now() + 10s;
    while (!log.contains("on_game_log_list_get_rep|err=5")) {
        ASSERT_LT(std::chrono::steady_clock::now(), failedDeadline);
        ASSERT_TRUE(ZefTest::drainLogicThread());
    }
    EXPECT_EQ(recorder.count("UserRecentGameListUpdated"), 1u);

    // A list naming another user is refused the same way.
    peer.replyTo(kGameUserLogListGet, ZefTest::LoopbackPeer::replyWith(logReply({{1, 6}}, 999)));
    setNow(kStart + 1400);
    manager.sendGameUserLogListGetRequest(100);
    ASSERT_TRUE(ZefTest::eventually([&] { return log.contains("record_refused|cmd=435, reason=uid 999 not 100"); }));
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_EQ(recorder.count("UserRecentGameListUpdated"), 1u);
    std::vector<boost::shared_ptr<Data::UserRecentGameListInfo>> out;
    // The last second of life for the list received at kStart. The two failed attempts came in at
    // 700 and 1400 seconds.
    setNow(kStart + 86400);
    EXPECT_TRUE(manager.getUserRecentGameList(100, out));
    // The log time is still 5, so the entry with time 6 from the refused list was not taken over.
    EXPECT_EQ(logTimes(out), (std::vector<int64_t>{5}));
    syncNetwork();
    EXPECT_EQ(sent435().size(), 3u);  // still current: the time of the good reply counts
    setNow(kStart + 86401);
    EXPECT_TRUE(manager.getUserRecentGameList(100, out));
    syncNetwork();
    // Asking again at exactly this second shows that the receive time is still kStart. Had a
    // failed reply renewed it, the list would be current for longer.
    EXPECT_EQ(sent435().size(), 4u);

    // An empty list replaces the old one, is stored and announced.
    peer.replyTo(kGameUserLogListGet, ZefTest::LoopbackPeer::replyWith(logReply({})));
    // 3599 seconds after the request before it, so the interval does not hold this one back.
    setNow(kStart + 90000);
    manager.sendGameUserLogListGetRequest(100);
    ASSERT_TRUE(recorder.waitFor("UserRecentGameListUpdated", 2));
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_TRUE(log.contains("user_recent_game_list_updated|uid=100, gid=0"));
    out.clear();
    EXPECT_TRUE(manager.getUserRecentGameList(100, out));
    EXPECT_TRUE(out.empty());
    std::unordered_map<uint64_t, std::vector<Data::UserRecentGameListInfo>> stored;
    std::unordered_map<uint64_t, uint32_t> times;
    ASSERT_TRUE(database()->getUserRecentGameLists(stored, times));
    // The count has to be checked first, because operator[] would insert an empty list and a
    // missing row would pass as a stored empty one.
    EXPECT_TRUE(stored.count(100) && stored[100].empty());
    EXPECT_EQ(times[100], static_cast<uint32_t>(kStart + 90000));
}

TEST_F(UserGameInfoManagerTest, GameDataRepliesKeepTheRequestedKeys) {
    plantGame(1, 1);
    using Sig = void(uint64_t, unsigned int, boost::shared_ptr<Data::UserGameInfo>, unsigned int);
    ZefTest::SignalRecorder recorder;
    ASSERT_TRUE(recorder.record<Sig>("UserGameInfoUpdated"));
    UserGameInfoManager manager;
    manager.initFromDatabase();

    std::atomic<bool> foundInHandler{false};
    auto connection = SingletonT<Framework::SignalManager2>::getInstance()->connect<Sig>(
        "UserGameInfoUpdated",
        [&](uint64_t uid, unsigned game, boost::shared_ptr<Data::UserGameInfo>, unsigned) {
            boost::shared_ptr<Data::UserGameInfo> info;
            // The signal has to come after the record is cached. The handler then finds it with
            // the keys it was given, which is how a listener would use them.
            foundInHandler = manager.getUserGameInfo(uid, game, info);
        },
        "test");

    // Without field 1: empty texts, the request's keys and the clock's time.
    peer.replyTo(kGameUserInfoGet, ZefTest::LoopbackPeer::replyWith(ZefData::GameUserInfoGetReply()));
    boost::shared_ptr<Data::UserGameInfo> out;
    // The first read finds nothing cached and answers false, but sends the request whose reply is
    // checked below.
    EXPECT_FALSE(manager.getUserGameInfo(100, 1, out));
    ASSERT_TRUE(recorder.waitFor("UserGameInfoUpdated", 1));
    ASSERT_TRUE(ZefTest::drainLogicThread());  // the handler below runs after the recorder's
    auto call = recorder.calls<Sig>("UserGameInfoUpdated")[0];
    EXPECT_EQ(std::get<0>(call), 100u);
    EXPECT_EQ(std::get<1>(call), 1u);
    EXPECT_EQ(std::get<3>(call), 4u);
    ASSERT_TRUE(std::get<2>(call));
    EXPECT_EQ(std::get<2>(call)->uid, 100u);
    EXPECT_EQ(std::get<2>(call)->gameId, 1u);
    EXPECT_EQ(std::get<2>(call)->field3, "");
    EXPECT_EQ(std::get<2>(call)->field5, 0u);
    EXPECT_EQ(std::get<2>(call)->updateTime, static_cast<uint64_t>(kStart));
    EXPECT_TRUE(foundInHandler.load());

    // A record naming other keys is another user's or game's: refused, nothing changes.
    ZefTest::LogCapture log;
    // Differs from the request in both uid and game id, so taking over either key would show. The
    // log names the uid as the reason.
    ZefData::GameUserInfoGetReply reply;
    reply.mutable_game_user_info()->set_uid(555);
    reply.mutable_game_user_info()->set_game_id(66);
    reply.mutable_game_user_info()->set_field3("three");
    reply.mutable_game_user_info()->set_field4("four");
    reply.mutable_game_user_info()->set_field5(77);
    peer.replyTo(kGameUserInfoGet, ZefTest::LoopbackPeer::replyWith(reply));
    // The record dates from kStart and lives 900 seconds, so this is the first second at which
    // reading it asks again.
    setNow(kStart + 901);
    EXPECT_TRUE(manager.getUserGameInfo(100, 1, out));
    ASSERT_TRUE(ZefTest::eventually([&] { return log.contains("record_refused|cmd=436, reason=uid 555 not 100"); }));
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_EQ(recorder.count("UserGameInfoUpdated"), 1u);
    // Reads the cache after the refusal. The record keeps its empty text and its old time, so it
    // is still stale and the refusal does not pass for a refresh.
    ASSERT_TRUE(manager.getUserGameInfo(100, 1, out));
    EXPECT_EQ(out->field3, "");
    EXPECT_EQ(out->updateTime, static_cast<uint64_t>(kStart));

    // With a record of the keys asked for: its texts; stored.
    reply.mutable_game_user_info()->set_uid(100);
    reply.mutable_game_user_info()->set_game_id(1);
    peer.replyTo(kGameUserInfoGet, ZefTest::LoopbackPeer::replyWith(reply));
    // The time of the cached record is still kStart, so it is stale here too, and the new time can
    // be told from the old one below.
    setNow(kStart + 1802);
    EXPECT_TRUE(manager.getUserGameInfo(100, 1, out));
    ASSERT_TRUE(recorder.waitFor("UserGameInfoUpdated", 2));
    ASSERT_TRUE(ZefTest::drainLogicThread());
    ASSERT_TRUE(manager.getUserGameInfo(100, 1, out));
    EXPECT_EQ(out->uid, 100u);
    EXPECT_EQ(out->gameId, 1u);
    EXPECT_EQ(out->field3, "three");
    EXPECT_EQ(out->field4, "four");
    EXPECT_EQ(out->field5, 77u);
    EXPECT_EQ(out->updateTime, static_cast<uint64_t>(kStart + 1802));
    std::unordered_map<uint64_t, std::unordered_map<uint32_t, Data::UserGameInfo>> stored;
    ASSERT_TRUE(database()->getUserGameInfos(100, stored));
    EXPECT_EQ(stored[100][1].field4, "four");
    // Looks for the key without operator[], which would add it. The refused record left no row
    // under its own uid.
    EXPECT_EQ(stored.count(555), 0u);
}

TEST_F(UserGameInfoManagerTest, ApplicationListRequestsAreThrottledPerGame) {
    ZefTest::LogCapture log;
    UserGameInfoManager manager;
    // The repeated id is dropped and the order of first appearance kept, so one request goes out
    // with "7,8".
    manager.sendAppLiteInfoListRequest(Ids{7, 8, 7});
    ASSERT_TRUE(server.waitForRequests(1, 10s));
    auto first = httpRequests()[0];
    EXPECT_EQ(first["app_ids"], "7,8");
    EXPECT_EQ(first["locale"], "en");
    EXPECT_EQ(first["country"], "US");
    EXPECT_EQ(server.requests()[0].path, "/apps");

    // The interval is 900 seconds per game, counted here from kStart, so game 7 is held back for
    // one second more.
    setNow(kStart + 899);
    manager.sendAppLiteInfoListRequest(Ids{7});
    // Only the first list is found. The helper's own marker went out in spite of the throttle
    // because its id is new.
    EXPECT_EQ(appIdsSent(manager), (std::vector<std::string>{"7,8"}));

    // An unknown game's name is empty, still true; it is asked for.
    setNow(kStart + 900);
    std::string name = "old";
    EXPECT_TRUE(manager.getGameName(42, name));
    EXPECT_EQ(name, "");
    EXPECT_TRUE(log.contains("game_info_expired|id=42"));
    // Game 7 has no record, so it counts as expired without regard to an icon. A request for it
    // now goes out next to the one for game 42.
    EXPECT_TRUE(manager.refreshGameInfoIfExpired(7, false));  // the interval has passed
    // Requests under way at once (the marker's too) may arrive in any order: ask until both came.
    const std::vector<std::string> expected{"42", "7", "7,8"};
    std::vector<std::string> sent;
    // Each round sends another marker and collects again. The ids are sorted as text, so "42"
    // comes before "7". The result is not used here because the comparison below reports the
    // difference.
    ZefTest::eventually([&] {
        sent = appIdsSent(manager);
        std::sort(sent.begin(), sent.end());
        return sent == expected;
    });
    EXPECT_EQ(sent, expected);
}

}  // namespace

namespace {

using IconSig = void(unsigned int, boost::filesystem::path);
using ListSig = void(std::vector<unsigned int>);

// Builds the body of an application-list reply. Texts are inserted without escaping, so names and
// addresses must not contain quotes or backslashes. The last member of each tuple is the flag,
// with the same values as in plantGame.
std::string appsJson(const std::vector<std::tuple<unsigned, std::string, std::string, unsigned>>& apps) {
    std::string json = "{\"apps\":[";
    for (size_t i = 0; i < apps.size(); ++i) {
        if (i) json += ",";
        json += "{\"app_id\":" + std::to_string(std::get<0>(apps[i])) + ",\"name\":\"" + std::get<1>(apps[i]) +
                "\",\"icon_url\":\"" + std::get<2>(apps[i]) + "\",\"flag\":" + std::to_string(std::get<3>(apps[i])) +
                "}";
    }
    return json + "]}";
}

// Adds recorders for the icon and list signals. They are set up before a test creates its manager,
// so no signal of that manager is missed.
class UserGameInfoIconTest : public UserGameInfoManagerTest {
protected:
    void SetUp() override {
        UserGameInfoManagerTest::SetUp();
        ASSERT_TRUE(recorder.record<IconSig>("UserGameIconUpdated"));
        ASSERT_TRUE(recorder.record<ListSig>("GameAppLiteInfoGet"));
    }
    // The folder that holds one subfolder per game id. The icon of game 7 ends up as 7/7.png below
    // it.
    boost::filesystem::path apps() const {
        return boost::filesystem::path(host.dataDir()) / "Morvia" / "zef" / "cache" / "apps";
    }
    // Sets the response for the list service and has to be called before the request it should
    // answer.
    void serveApps(unsigned status, const std::string& body) {
        ZefTest::HttpTestServer::Response response;
        response.status = status;
        response.body = body;
        server.setResponse("/apps", response);
    }

    ZefTest::SignalRecorder recorder;
};

TEST_F(UserGameInfoIconTest, ReplyFillsTheTableMarksUnknownGamesAndFetchesIcons) {
    ZefTest::LogCapture log;
    server.setResponse("/icons/7.png", {200, "PNG7"});
    // The service knows game 7 only. Game 8 is asked for below and is missing from the reply,
    // which is what marks it as unknown.
    serveApps(200, appsJson({{7, "Seven", server.url("/icons/7.png"), 1}}));
    plantList(100, {{7, 3}, {8, 2}}, static_cast<uint32_t>(kStart));
    UserGameInfoManager manager;
    manager.initFromDatabase();

    manager.sendAppLiteInfoListRequest(Ids{7, 8});
    ASSERT_TRUE(recorder.waitFor("GameAppLiteInfoGet", 1, 10s));
    // The signal carries the ids that were asked for, including the one the service left out.
    EXPECT_EQ(std::get<0>(recorder.calls<ListSig>("GameAppLiteInfoGet")[0]), (Ids{7, 8}));
    EXPECT_TRUE(log.contains("update_game_info|size=2"));
    ASSERT_TRUE(recorder.waitFor("UserGameIconUpdated", 1, 10s));
    ASSERT_TRUE(ZefTest::drainLogicThread());

    const boost::filesystem::path icon = apps() / "7" / "7.png";
    auto iconCall = recorder.calls<IconSig>("UserGameIconUpdated")[0];
    EXPECT_EQ(std::get<0>(iconCall), 7u);
    // The path is made of the game id as folder and the last part of the icon's address as file
    // name.
    EXPECT_EQ(std::get<1>(iconCall), icon);
    std::ifstream file(icon.string());
    // The content is read as soon as the signal was seen, so the file has to be complete before
    // the signal is raised.
    EXPECT_EQ(std::string((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>()), "PNG7");

    // Game 7 is current with its icon; game 8, unknown to the service, is hidden.
    std::string name;
    EXPECT_TRUE(manager.getGameName(7, name));
    EXPECT_EQ(name, "Seven");
    // With true the icon counts as well, so this holds only once the download has ended and its
    // path is in the record.
    EXPECT_FALSE(manager.refreshGameInfoIfExpired(7, true));
    // Before the reply this game would have been displayable for want of a record. The reply gave
    // it one that hides it.
    EXPECT_FALSE(manager.isGameDisplayable(8));
    std::vector<boost::shared_ptr<Data::UserRecentGameListInfo>> out;
    EXPECT_TRUE(manager.getUserRecentGameList(100, out));
    // Game 8 was planted in the list too and is now left out.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->iconPath, ZefUtils::Utf8ToWide(icon.string()));

    // The table and the icon path were stored.
    UserGameInfoManager reloaded;
    reloaded.initFromDatabase();
    EXPECT_FALSE(reloaded.isGameDisplayable(8));
    EXPECT_FALSE(reloaded.refreshGameInfoIfExpired(7, true));
    std::vector<std::wstring> paths;
    reloaded.getGameInfoList({{7, 0}, {8, 0}}, paths);
    // Game 8 keeps its place with an empty path, as getGameInfoList answers by position.
    EXPECT_EQ(paths, (std::vector<std::wstring>{ZefUtils::Utf8ToWide(icon.string()), L""}));

    // The record lives for the lifetime from its arrival.
    setNow(kStart + 86400);
    EXPECT_FALSE(manager.refreshGameInfoIfExpired(7, true));
    setNow(kStart + 86401);
    // False leaves the icon out of account, so only the record's age can make this true.
    EXPECT_TRUE(manager.refreshGameInfoIfExpired(7, false));
}

TEST_F(UserGameInfoIconTest, InvalidGamesStartNoDownload) {
    server.setResponse("/icons/9.png", {200, "PNG9"});
    // Flag 2 is neither valid nor displayable, flag 0 is valid but not displayable. A game that is
    // only hidden still gets its icon, so the download depends on validity.
    serveApps(200, appsJson({{7, "Seven", server.url("/icons/7.png"), 2}, {9, "Nine", server.url("/icons/9.png"), 0}}));
    UserGameInfoManager manager;
    manager.sendAppLiteInfoListRequest(Ids{7, 9});
    ASSERT_TRUE(recorder.waitFor("GameAppLiteInfoGet", 1, 10s));
    // The download's folder is made before the download starts, inside the reply's handling.
    EXPECT_FALSE(boost::filesystem::exists(apps() / "7"));
    EXPECT_TRUE(boost::filesystem::is_directory(apps() / "9"));
    ASSERT_TRUE(recorder.waitFor("UserGameIconUpdated", 1, 10s));
    // The first icon signal belongs to game 9, and no icon is served for game 7.
    EXPECT_EQ(std::get<0>(recorder.calls<IconSig>("UserGameIconUpdated")[0]), 9u);
}

TEST_F(UserGameInfoIconTest, ErrorsAndBadBodiesChangeNothing) {
    ZefTest::LogCapture log;
    // The body would be accepted with status 200, so it is the status alone that turns this reply
    // down.
    serveApps(404, appsJson({{7, "Seven", "", 1}}));
    UserGameInfoManager manager;
    manager.sendAppLiteInfoListRequest(Ids{7});
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!log.contains("on_app_lite_info_list_rep|err=404, cmd=app/lite_info_list")) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(1ms);
    }

    auto request = Data::HttpPacketCreator::createAppLiteInfoListRequest();
    // The replies below are passed in directly, and their records are matched against the ids in
    // this request. Only game 7 is asked for.
    request->addAppId(7);
    manager.onHttpReply("app/lite_info_list", 200, request, "{\"apps\":[{\"app_id\":7,");  // not JSON
    manager.onHttpReply("app/other", 200, request, appsJson({{7, "Seven", "", 1}}));       // another API
    manager.onHttpReply("app/lite_info_list", 200, boost::shared_ptr<ZefData::BaseHttpPacket>(),
                        appsJson({{7, "Seven", "", 1}}));  // no request to match
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_EQ(recorder.count("GameAppLiteInfoGet"), 0u);
    EXPECT_TRUE(manager.isGameDisplayable(7));
    // This is the check that counts. An accepted record with flag 1 would also be displayable, so
    // the line above could not tell it from no record.
    EXPECT_TRUE(manager.refreshGameInfoIfExpired(7, false));  // still no record
    std::vector<Data::GameDataInfo> stored;
    ASSERT_TRUE(database()->getGameDataInfoList(stored));
    EXPECT_TRUE(stored.empty());

    // Records of games not asked for, or named twice, are refused whole.
    log.clear();
    // Flag 3 would hide game 7, so a record taken from this reply would be visible. Its entry for
    // game 7 is in order by itself, but the one for game 8 brings the whole reply down.
    manager.onHttpReply("app/lite_info_list", 200, request, appsJson({{7, "Seven", "", 3}, {8, "Eight", "", 3}}));
    manager.onHttpReply("app/lite_info_list", 200, request, appsJson({{7, "Seven", "", 3}, {7, "Again", "", 3}}));
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_EQ(log.count("record_refused|api=app/lite_info_list, reason=app_id 8 not asked for"), 1u);
    EXPECT_EQ(log.count("record_refused|api=app/lite_info_list, reason=app_id 7 repeated"), 1u);
    EXPECT_EQ(recorder.count("GameAppLiteInfoGet"), 0u);
    ASSERT_TRUE(database()->getGameDataInfoList(stored));
    EXPECT_TRUE(stored.empty());

    // The API name is compared without regard to case.
    manager.onHttpReply("APP/Lite_Info_List", 200, request, appsJson({{7, "Seven", "", 3}}));
    ASSERT_TRUE(recorder.waitFor("GameAppLiteInfoGet", 1, 10s));
    // Flag 3 took effect, so this reply was applied and game 7 was still without a record until
    // now.
    EXPECT_FALSE(manager.isGameDisplayable(7));
}

TEST_F(UserGameInfoIconTest, FinishedAndFailedDownloads) {
    // Planted without an icon and with a far expiry, so the missing icon is the only reason for a
    // refresh.
    plantGame(7, 1, kFarFuture, false);
    plantList(100, {{7, 3}, {55, 2}}, static_cast<uint32_t>(kStart));
    plantList(200, {{55, 1}}, static_cast<uint32_t>(kStart));
    UserGameInfoManager manager;
    manager.initFromDatabase();
    const std::string file = icons.file("55.png");
    std::ofstream(file) << "png";
    // Holds the address and the local file. The same task is used for both games, which shows that
    // the icon path comes from the task and not from the game's id.
    auto task = std::make_shared<Download::TaskInfo>(Download::TaskInfo{L"http://x/55.png", ZefUtils::Utf8ToWide(file)});

    // A failure changes nothing: the record still counts as expired for want of an icon.
    manager.onDownloadTaskEnd(7, 1, Download::DownloadTransferFailed, task);
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_EQ(recorder.count("UserGameIconUpdated"), 0u);
    EXPECT_TRUE(manager.refreshGameInfoIfExpired(7, true));

    // A game without a record still gets its recent entries updated and the signal.
    manager.onDownloadTaskEnd(55, 2, Download::DownloadSuccess, task);
    ASSERT_TRUE(recorder.waitFor("UserGameIconUpdated", 1));
    ASSERT_TRUE(ZefTest::drainLogicThread());
    auto call = recorder.calls<IconSig>("UserGameIconUpdated")[0];
    EXPECT_EQ(std::get<0>(call), 55u);
    EXPECT_EQ(std::get<1>(call), boost::filesystem::path(file));
    // Updating a game without a record must not create one. An unknown game counts as displayable,
    // which is what is seen here.
    EXPECT_TRUE(manager.isGameDisplayable(55));  // no record was made up

    // Game 7: table, lists and database.
    manager.onDownloadTaskEnd(7, 3, Download::DownloadSuccess, task);
    ASSERT_TRUE(recorder.waitFor("UserGameIconUpdated", 2));
    ASSERT_TRUE(ZefTest::drainLogicThread());
    // The icon was the only thing missing, so the record is now current even when an icon is
    // required.
    EXPECT_FALSE(manager.refreshGameInfoIfExpired(7, true));
    std::vector<Data::GameDataInfo> stored;
    ASSERT_TRUE(database()->getGameDataInfoList(stored));
    // Only game 7 was planted, so a second row would mean that the download for game 55 had
    // created a record.
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].iconPath, ZefUtils::Utf8ToWide(file));
    UserGameInfoManager reloaded;
    reloaded.initFromDatabase();
    std::vector<boost::shared_ptr<Data::UserRecentGameListInfo>> out;
    EXPECT_TRUE(reloaded.getUserRecentGameList(100, out));
    // Game 55 is in this list as well but has no record, so only game 7 is listed.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0]->iconPath, ZefUtils::Utf8ToWide(file));
}

TEST_F(UserGameInfoIconTest, UninitDropsDownloadsUnderWay) {
    ZefTest::HttpTestServer::Response slow;
    slow.body = "PNG7";
    // Keeps the icon's download running long enough for uninit to be called in the middle of it.
    slow.delay = 300ms;
    server.setResponse("/icons/7.png", slow);
    serveApps(200, appsJson({{7, "Seven", server.url("/icons/7.png"), 1}}));
    {
        UserGameInfoManager manager;
        manager.sendAppLiteInfoListRequest(Ids{7});
        ASSERT_TRUE(recorder.waitFor("GameAppLiteInfoGet", 1, 10s));
        // The second request is the icon's. Without this wait, uninit could run before the
        // download had reached the server, and the test would not cover one under way.
        ASSERT_TRUE(server.waitForRequests(2, 10s));  // the list, then the icon
        manager.uninit();
    }
    // A later download of the same slow address by another owner ends after the dropped one
    // would have.
    ZefTest::Event done;
    int other = 0;
    // The address of a local variable serves as the owner, so this download belongs to someone
    // other than the manager and uninit has no part in it.
    getHttpDownloader()->download(
        &other, ZefUtils::Utf8ToWide(server.url("/icons/7.png")), ZefUtils::Utf8ToWide(icons.file("other.png")), 0,
        [&done](unsigned, Download::DownloadState, std::shared_ptr<Download::TaskInfo>) { done.set(); },
        Download::DownloadCallback());
    ASSERT_TRUE(done.wait(10s));
    ASSERT_TRUE(ZefTest::drainLogicThread());
    // The later download had the same delay, so an icon signal from the dropped one would have
    // been recorded by now.
    EXPECT_EQ(recorder.count("UserGameIconUpdated"), 0u);
}

// Checks how a file name is made from an icon's address, so that the result stays one plain name
// inside the game's folder. The method is static and needs no manager, host or network, hence no
// fixture.
TEST(UserGameInfoIconFileName, StaysInsideTheGamesFolder) {
    const std::string longName(200, 'a');
    // The query or fragment is cut off first, then the part after the last slash or backslash is
    // taken. Other characters such as a space, "$" or "%" each become an underscore, byte by byte,
    // so the two bytes of "é" give two. Nothing is decoded: "a%2F..%2Fb" becomes "a_2F.._2Fb". An
    // empty name or one that starts with a dot becomes "icon". The length stops at 128, so the 200
    // letters lose their extension too.
    struct Case {
        std::string url, name;
    } cases[] = {
        {"http://h/img/icons/7.png", "7.png"},
        {"http://h/img/ic.png", "ic.png"},
        {"http://h/icons/..", "icon"},
        {"http://h/icons/.", "icon"},
        {"http://h/icons/", "icon"},
        {"", "icon"},
        {"http://h/icons/7.png?f=../../x", "7.png"},
        {"http://h/icons/?f=../../x", "icon"},
        {"http://h/icons/7.png#../../x", "7.png"},
        {"http://h/a%2F..%2Fb", "a_2F.._2Fb"},
        {"http://h\\..\\x", "x"},
        {"http://h/\\..", "icon"},
        {"http://h/.hidden", "icon"},
        {"http://h/a b$\xc3\xa9.png", "a_b___.png"},
        {"http://h/" + longName + ".png", std::string(128, 'a')},
    };
    // The address is printed on a mismatch, because the expected name "icon" is shared by several
    // cases and would not tell them apart.
    for (const Case& c : cases) EXPECT_EQ(UserGameInfoManager::iconFileName(c.url), c.name) << c.url;
}

}  // namespace
