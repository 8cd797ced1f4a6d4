// The database manager's game, voice overlay and client file tables, and the flush.
#include <sqlite3.h>

#include <unordered_map>

#include "host/basekit/Logger.h"
#include "host/basekit/StringUtil.h"
#include "host/config/ZefConfig.h"
#include "host/database/DatabaseManager.h"
#include "host/database/SqlStatement.h"

namespace Database {

namespace {
const char* const kTag = "ZefDatabase";
}  // namespace

// Deletes the user's rows, inserts the new list with positions counted from 0, and writes the
// receive time last. Three entries get positions 0, 1 and 2, and getUserRecentGameLists sorts by
// them to give the same order back. An empty list writes no game rows but still writes the time,
// which sets it apart from a user with nothing stored.
bool DatabaseManager::saveUserRecentGameList(uint64_t uid, const std::vector<Data::UserRecentGameListInfo>& list,
                                             uint32_t receiveTime) {
    return locked("saveUserRecentGameList", [&]() {
        // The list is replaced whole, in its order, together with its time.
        return transaction("saveUserRecentGameList", [&]() {
            // The old rows have to go before the inserts. A shorter new list would otherwise leave
            // the tail of the old one behind, for example positions 3 and 4 when five entries
            // become three.
            SqlStatement clear(db_, *statements_, "DELETE FROM user_recent_games WHERE uid = ?1");
            clear.bindU64(1, uid);
            if (!runWrite("saveUserRecentGameList", clear)) return false;
            int64_t position = 0;
            for (const Data::UserRecentGameListInfo& entry : list) {
                SqlStatement stmt(db_, *statements_, "INSERT INTO user_recent_games(uid, position, game_id, icon_path, log_time)"
                                       " VALUES(?1, ?2, ?3, ?4, ?5)");
                // The uid of the argument is bound, not entry.uid, so the rows land under the user
                // whose list was just cleared, whatever the entries carry.
                stmt.bindU64(1, uid)
                    .bindInt(2, position++)
                    .bindInt(3, entry.gameId)
                    .bindBytes(4, ZefUtils::WideToUtf8(entry.iconPath))
                    .bindInt(5, entry.logTime);
                if (!runWrite("saveUserRecentGameList", stmt)) return false;
            }
            // The time row belongs in the same transaction as the games, because the reader takes
            // it as the sign that a list exists, even an empty one.
            SqlStatement time(db_, *statements_, "INSERT OR REPLACE INTO user_recent_times(uid, receive_time) VALUES(?1, ?2)");
            time.bindU64(1, uid).bindInt(2, receiveTime);
            return runWrite("saveUserRecentGameList", time);
        });
    });
}

// Collects both tables in local maps and hands them over only when both reads succeeded, so a
// failed read leaves the arguments as they were. Entries the caller holds for uids that are not
// stored are kept.
bool DatabaseManager::getUserRecentGameLists(
    std::unordered_map<uint64_t, std::vector<Data::UserRecentGameListInfo>>& lists,
    std::unordered_map<uint64_t, uint32_t>& receiveTimes) {
    return locked("getUserRecentGameLists", [&]() {
        std::unordered_map<uint64_t, std::vector<Data::UserRecentGameListInfo>> stored;
        std::unordered_map<uint64_t, uint32_t> times;
        SqlStatement timeStmt(db_, *statements_, "SELECT uid, receive_time FROM user_recent_times");
        bool ok = readRows("getUserRecentGameLists", "user_recent_times", timeStmt, [&](RowReader& row) {
            const uint64_t uid = row.u64(0);
            const uint32_t time = row.u32(1);
            if (!row.ok()) return false;
            times[uid] = time;
            stored[uid];  // a list saved empty is still a stored list
            return true;
        });
        SqlStatement listStmt(db_, *statements_, "SELECT uid, game_id, icon_path, log_time FROM user_recent_games"
                                   " ORDER BY uid, position");
        // The short circuit skips the second query once the first has failed. Rows come sorted by
        // uid and then position, so push_back rebuilds each list in its saved order. A uid with
        // game rows but no time row gets a list and no receive time.
        ok = ok && readRows("getUserRecentGameLists", "user_recent_games", listStmt, [&](RowReader& row) {
            Data::UserRecentGameListInfo entry;
            entry.uid = row.u64(0);
            entry.gameId = row.u32(1);
            entry.iconPath = ZefUtils::Utf8ToWide(row.bytes(2));
            entry.logTime = row.i64(3);
            if (!row.ok()) return false;
            // The key is read before the entry is emptied: std::move is only a cast, and the move
            // itself happens inside push_back, after the vector has been looked up.
            stored[entry.uid].push_back(std::move(entry));
            return true;
        });
        if (!ok) return false;
        // A uid already in the caller's map has its vector replaced, not extended, so loading
        // twice does not double a list.
        for (auto& list : stored) lists[list.first] = std::move(list.second);
        for (const auto& time : times) receiveTimes[time.first] = time.second;
        return true;
    });
}

// Writes the whole row. A conflict with a stored row removes that row first, so each column
// written here takes its value from info and nothing is merged with the older data.
bool DatabaseManager::saveUserGameInfo(const Data::UserGameInfo& info) {
    return locked("saveUserGameInfo", [&]() {
        SqlStatement stmt(db_, *statements_, "INSERT OR REPLACE INTO user_game_info(uid, game_id, field4, field3, field5, update_time)"
                               " VALUES(?1, ?2, ?3, ?4, ?5, ?6)");
        // field4 is bound at 3 and field3 at 4, following the column list of the statement and not
        // the numbers in the names. getUserGameInfos reads them in the same order; swapping them
        // on one side alone would exchange the two values without any error.
        stmt.bindU64(1, info.uid)
            .bindInt(2, info.gameId)
            .bindBytes(3, info.field4)
            .bindBytes(4, info.field3)
            .bindU64(5, info.field5)
            .bindU64(6, info.updateTime);
        return runWrite("saveUserGameInfo", stmt);
    });
}

// Fills out[uid][gameId] row by row. Stored games overwrite entries already there and other
// entries stay. If the read fails partway, the rows delivered so far remain in out. A user without
// rows gets no inner map, since it is created only when a row arrives.
bool DatabaseManager::getUserGameInfos(
    uint64_t uid, std::unordered_map<uint64_t, std::unordered_map<uint32_t, Data::UserGameInfo>>& out) {
    return locked("getUserGameInfos", [&]() {
        SqlStatement stmt(db_, *statements_, "SELECT uid, game_id, field4, field3, field5, update_time FROM user_game_info"
                               " WHERE uid = ?1 ORDER BY game_id");
        stmt.bindU64(1, uid);
        return readRows("getUserGameInfos", "user_game_info", stmt, [&](RowReader& row) {
            Data::UserGameInfo info;
            info.uid = row.u64(0);
            info.gameId = row.u32(1);
            info.field4 = row.bytes(2);
            info.field3 = row.bytes(3);
            info.field5 = row.u64(4);
            info.updateTime = row.u64(5);
            if (!row.ok()) return false;
            out[info.uid][info.gameId] = std::move(info);
            return true;
        });
    });
}

// Replaces the whole record, icon path included, so a path set earlier through updateGameIcon
// gives way to the one in info. The path is stored as UTF-8 and widened again by
// getGameDataInfoList.
bool DatabaseManager::saveGameDataInfo(const Data::GameDataInfo& info) {
    return locked("saveGameDataInfo", [&]() {
        SqlStatement stmt(db_, *statements_, "INSERT OR REPLACE INTO game_data(id, name, icon_path, flag, expire_time)"
                               " VALUES(?1, ?2, ?3, ?4, ?5)");
        stmt.bindInt(1, info.id)
            .bindBytes(2, info.name)
            .bindBytes(3, ZefUtils::WideToUtf8(info.iconPath))
            .bindInt(4, info.flag)
            .bindU64(5, info.expireTime);
        return runWrite("saveGameDataInfo", stmt);
    });
}

// Changes the icon of a game that already has a record and never creates one. An UPDATE that
// matches no row is still a success for SQLite, so the row count decides the result: an unknown id
// changes 0 rows, is logged and gives false.
bool DatabaseManager::updateGameIcon(uint32_t gameId, const std::wstring& iconPath) {
    return locked("updateGameIcon", [&]() {
        SqlStatement stmt(db_, *statements_, "UPDATE game_data SET icon_path = ?2 WHERE id = ?1");
        stmt.bindInt(1, gameId).bindBytes(2, ZefUtils::WideToUtf8(iconPath));
        if (!runWrite("updateGameIcon", stmt)) return false;
        // sqlite3_changes reports on the latest finished write of the connection, so it has to be
        // read right after runWrite, inside the same locked section. A matched row counts even
        // when the new path equals the old one.
        if (sqlite3_changes(db_) > 0) return true;
        Logger::LogA(1, kTag, "db_no_game_record|id=%u", gameId);
        return false;
    });
}

// Appends in id order and does not clear out, so a second call with the same vector adds each
// record again.
bool DatabaseManager::getGameDataInfoList(std::vector<Data::GameDataInfo>& out) {
    return locked("getGameDataInfoList", [&]() {
        SqlStatement stmt(db_, *statements_, "SELECT id, name, icon_path, flag, expire_time FROM game_data ORDER BY id");
        return readRows("getGameDataInfoList", "game_data", stmt, [&](RowReader& row) {
            // The columns go into locals first, so that ok() can be asked before a record is built
            // and a bad row adds nothing to the vector.
            const uint32_t id = row.u32(0);
            std::string name = row.bytes(1);
            const std::string icon = row.bytes(2);
            const uint32_t flag = row.u32(3);
            const uint64_t expireTime = row.u64(4);
            if (!row.ok()) return false;
            out.emplace_back(id, std::move(name), ZefUtils::Utf8ToWide(icon), flag, expireTime);
            return true;
        });
    });
}

// The text is stored as it comes, without being parsed, so a malformed configuration is saved just
// like a well-formed one.
bool DatabaseManager::saveVoiceOverlayConfig(uint32_t appId, const std::string& json) {
    return locked("saveVoiceOverlayConfig", [&]() {
        SqlStatement stmt(db_, *statements_, "INSERT OR REPLACE INTO voice_overlay(app_id, config) VALUES(?1, ?2)");
        stmt.bindInt(1, appId).bindBytes(2, json);
        return runWrite("saveVoiceOverlayConfig", stmt);
    });
}

// A stored configuration wins over an entry already in out for the same app; entries for other
// apps stay.
bool DatabaseManager::getVoiceOverlayConfigs(std::unordered_map<uint32_t, std::string>& out) {
    return locked("getVoiceOverlayConfigs", [&]() {
        SqlStatement stmt(db_, *statements_, "SELECT app_id, config FROM voice_overlay ORDER BY app_id");
        return readRows("getVoiceOverlayConfigs", "voice_overlay", stmt, [&](RowReader& row) {
            const uint32_t appId = row.u32(0);
            std::string config = row.bytes(1);
            if (!row.ok()) return false;
            out[appId] = std::move(config);
            return true;
        });
    });
}

// Appends in file_id order to whatever out already holds.
bool DatabaseManager::getFileVersionList(std::vector<Data::FileVersionInfo>& out) {
    return locked("getFileVersionList", [&]() {
        SqlStatement stmt(db_, *statements_, "SELECT file_id, version, name FROM file_versions ORDER BY file_id");
        return readRows("getFileVersionList", "file_versions", stmt, [&](RowReader& row) {
            const uint32_t fileId = row.u32(0);
            const uint32_t version = row.u32(1);
            std::string name = row.bytes(2);
            if (!row.ok()) return false;
            out.emplace_back(fileId, version, std::move(name));
            return true;
        });
    });
}

bool DatabaseManager::saveFileVersion(const Data::FileVersionInfo& info) {
    return locked("saveFileVersion", [&]() {
        SqlStatement stmt(db_, *statements_, "INSERT OR REPLACE INTO file_versions(file_id, version, name) VALUES(?1, ?2, ?3)");
        stmt.bindInt(1, info.fileId).bindInt(2, info.version).bindBytes(3, info.name);
        return runWrite("saveFileVersion", stmt);
    });
}

// flush() reads config_ under the manager's lock, so the write has to happen under it too. A null
// pointer is accepted: flush() then has no store to call and counts that part as done.
void DatabaseManager::setConfigStore(const std::shared_ptr<Config::ZefConfig>& config) {
    std::lock_guard<std::mutex> lock(mutex_);
    config_ = config;
}

// Checkpoints the database and then flushes the configuration store, and gives true only when both
// succeeded. Each result is worked out before the two are combined, so a failed checkpoint does
// not keep the store from being flushed.
bool DatabaseManager::flush() {
    // Carries the store out of the locked section without owning it. Turning it into a shared
    // pointer later keeps the store alive for the length of its flush, or gives null if it is gone
    // or was not set.
    std::weak_ptr<Config::ZefConfig> config;
    const bool flushed = locked("flush", [&]() {
        // Copied before the checkpoint, so the outcome of the checkpoint has no bearing on whether
        // the store is reached.
        config = config_;
        return checkpoint("flush");
    });
    // The configuration store is called outside this manager's lock.
    std::shared_ptr<Config::ZefConfig> store = config.lock();
    // With no store there is nothing left to write, which counts as success.
    const bool configFlushed = !store || store->flush();
    return flushed && configFlushed;
}

}  // namespace Database
