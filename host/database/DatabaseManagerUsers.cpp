// The database manager's user, buddy and Kez tables.
#include <sqlite3.h>

#include "host/basekit/Logger.h"
#include "host/database/DatabaseManager.h"
#include "host/database/SqlStatement.h"

namespace Database {

namespace {

const char* const kTag = "ZefDatabase";

// Shared by the single and the list save. The numbering ?1 to ?9 has to stay in step with the
// binds in writeUserKez.
const char* const kKezInsert =
    "INSERT OR REPLACE INTO user_kez(uid, value2, value3, value4, value5, value6, value7, value8, valid)"
    " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)";

// Each part reads its columns from `first` on.
void readBasic(RowReader& row, int first, Data::UserInfo& info) {
    // The flag is set whether or not the columns were good, in this function and in the three
    // below. Callers therefore ask row.ok() afterwards and drop the record or the copy if it
    // fails.
    info.name = row.bytes(first);
    info.profileText1 = row.bytes(first + 1);
    info.avatarName = row.bytes(first + 2);
    info.basicVersion = row.u32(first + 3);
    info.complete = true;
}

// The flag records that the user has a user_zef row. writeUserParts tests the same flag, so a
// loaded record writes back only the parts it was loaded with.
void readZef(RowReader& row, int first, Data::UserInfo& info) {
    info.signature = row.bytes(first);
    info.zefVersion = row.u32(first + 1);
    info.hasZefInfo = true;
}

void readFull(RowReader& row, int first, Data::UserInfo& info) {
    info.profileNumber = row.u32(first);
    info.profileText2 = row.bytes(first + 1);
    info.profileText3 = row.bytes(first + 2);
    info.hasFullInfo = true;
}

// There is no buddy column: having a row in buddies is what makes a user a buddy, and deleteBuddy
// ends that by removing the row.
void readBuddy(RowReader& row, int first, Data::UserInfo& info) {
    info.remarkName = row.bytes(first);
    info.buddyValue = row.u32(first + 1);
    info.buddy = true;
}

}  // namespace

// Writes a part only if the caller asks for it and the record's own flag says it is filled. A
// record with just the basic part, saved with all switches on, touches user_basic alone, and
// stored rows of the other parts stay. If no part qualifies, nothing is written and the body
// reports success. It does not take the lock itself, so it has to be called from within locked(),
// as the save methods do.
bool DatabaseManager::writeUserParts(const char* op, const Data::UserInfo& info, bool basicAndFull, bool zef,
                                     bool buddyPart) {
    return transaction(op, [&]() {
        // One switch covers two tables, each with its own flag, so saveUserBasicInfo also writes
        // user_full when the record has the full part.
        if (basicAndFull && info.complete) {
            SqlStatement stmt(db_, *statements_, "INSERT OR REPLACE INTO user_basic(uid, name, profile_text1, avatar_name,"
                                   " basic_version) VALUES(?1, ?2, ?3, ?4, ?5)");
            stmt.bindU64(1, info.uid)
                .bindBytes(2, info.name)
                .bindBytes(3, info.profileText1)
                .bindBytes(4, info.avatarName)
                .bindInt(5, info.basicVersion);
            if (!runWrite(op, stmt)) return false;
        }
        if (basicAndFull && info.hasFullInfo) {
            SqlStatement stmt(db_, *statements_, "INSERT OR REPLACE INTO user_full(uid, profile_number, profile_text2,"
                                   " profile_text3) VALUES(?1, ?2, ?3, ?4)");
            stmt.bindU64(1, info.uid).bindInt(2, info.profileNumber).bindBytes(3, info.profileText2).bindBytes(4, info.profileText3);
            if (!runWrite(op, stmt)) return false;
        }
        if (zef && info.hasZefInfo) {
            SqlStatement stmt(db_, *statements_, "INSERT OR REPLACE INTO user_zef(uid, signature, zef_version) VALUES(?1, ?2, ?3)");
            stmt.bindU64(1, info.uid).bindBytes(2, info.signature).bindInt(3, info.zefVersion);
            if (!runWrite(op, stmt)) return false;
        }
        // A false buddy flag skips the write and does not remove a stored row. Someone who stops
        // being a buddy has to go through deleteBuddy.
        if (buddyPart && info.buddy) {
            SqlStatement stmt(db_, *statements_, "INSERT OR REPLACE INTO buddies(uid, remark_name, buddy_value) VALUES(?1, ?2, ?3)");
            stmt.bindU64(1, info.uid).bindBytes(2, info.remarkName).bindInt(3, info.buddyValue);
            if (!runWrite(op, stmt)) return false;
        }
        return true;
    });
}

bool DatabaseManager::saveUserInfo(const Data::UserInfo& info) {
    return locked("saveUserInfo", [&]() { return writeUserParts("saveUserInfo", info, true, true, true); });
}

// Puts one user together from four tables within a single locked section. Having a row in one of
// them is enough for true; parts without a row keep their default fields and flags. out is
// assigned only on success, so a failed or empty lookup leaves it as it was.
bool DatabaseManager::getUserInfo(uint64_t uid, Data::UserInfo& out) {
    return locked("getUserInfo", [&]() {
        // Ties each query to the function that reads its columns, so the SELECT order and the
        // function have to change together. The queries leave out the uid, which is why the
        // functions are called with 0 here and with 1 in the list methods.
        struct Part {
            const char* table;
            const char* sql;
            void (*read)(RowReader&, int, Data::UserInfo&);
        } parts[] = {
            {"user_basic", "SELECT name, profile_text1, avatar_name, basic_version FROM user_basic WHERE uid = ?1", readBasic},
            {"user_zef", "SELECT signature, zef_version FROM user_zef WHERE uid = ?1", readZef},
            {"user_full", "SELECT profile_number, profile_text2, profile_text3 FROM user_full WHERE uid = ?1", readFull},
            {"buddies", "SELECT remark_name, buddy_value FROM buddies WHERE uid = ?1", readBuddy},
        };
        Data::UserInfo info;
        info.uid = uid;
        bool found = false;
        for (const Part& part : parts) {
            SqlStatement stmt(db_, *statements_, part.sql);
            stmt.bindU64(1, uid);
            bool ok = readRows("getUserInfo", part.table, stmt, [&](RowReader& row) {
                // Read into a copy, because the part functions set fields and flag before ok() is
                // known. A bad row then spoils only the copy, and info keeps the parts read
                // earlier.
                Data::UserInfo candidate = info;
                part.read(row, 0, candidate);
                if (!row.ok()) return false;
                info = std::move(candidate);
                found = true;
                return true;
            });
            // One failed read gives up the whole lookup. A record lacking a part because of an
            // error would otherwise look just like a user who has no such part.
            if (!ok) return false;
        }
        if (found) out = std::move(info);
        return found;
    });
}

// With uids 1 and 3 in user_basic and 1 and 2 in user_full, the passes give 1 with both parts, 2
// with the full part only and 3 with the basic part only. The zef and buddy parts are not read
// here; getUserZefInfoList and getBuddyInfoList deliver them.
bool DatabaseManager::getUserInfoList(std::vector<Data::UserInfo>& out) {
    return locked("getUserInfoList", [&]() {
        // Both tables in uid order (their key: no sort), merged here into one record per uid of
        // either table, in uid order. A bad part makes the whole record bad.
        SqlStatement basic(db_, *statements_,
                           "SELECT uid, name, profile_text1, avatar_name, basic_version FROM user_basic ORDER BY uid");
        SqlStatement full(db_, *statements_,
                          "SELECT uid, profile_number, profile_text2, profile_text3 FROM user_full ORDER BY uid");
        // Each statement is kept one row ahead, and its result code tells whether a row is waiting
        // to be merged.
        int basicRc = basic.step();
        int fullRc = full.step();
        while (basicRc == SQLITE_ROW || fullRc == SQLITE_ROW) {
            // Compared as signed values, the way SQLite sorts integers. A negative stored uid
            // comes first in the query but would be the largest as an unsigned number, and the
            // merge would fall out of step. The 0 for a finished side decides nothing, since the
            // result codes are tested first.
            const int64_t basicUid = basicRc == SQLITE_ROW ? sqlite3_column_int64(basic.get(), 0) : 0;
            const int64_t fullUid = fullRc == SQLITE_ROW ? sqlite3_column_int64(full.get(), 0) : 0;
            // Equal uids satisfy both conditions, so both rows go into one record. While a row is
            // waiting at least one condition holds, so each pass moves forward.
            const bool takeBasic = basicRc == SQLITE_ROW && (fullRc != SQLITE_ROW || basicUid <= fullUid);
            const bool takeFull = fullRc == SQLITE_ROW && (basicRc != SQLITE_ROW || fullUid <= basicUid);
            Data::UserInfo info;
            bool ok = true;
            if (takeBasic) {
                RowReader row(basic.get());
                info.uid = row.u64(0);
                readBasic(row, 1, info);
                ok = row.ok();
                // Stepping comes last because the columns belong to the current row and are gone
                // once the statement moves on.
                basicRc = basic.step();
            }
            if (takeFull) {
                RowReader row(full.get());
                info.uid = row.u64(0);
                readFull(row, 1, info);
                // Keeps an earlier failure of the basic part, so a good full row cannot make the
                // record pass.
                ok = ok && row.ok();
                fullRc = full.step();
            }
            if (ok) {
                out.push_back(std::move(info));
            } else {
                Logger::LogA(2, kTag, "db_bad_row|table=%s", "user_basic");
            }
        }
        // The loop ends when neither side has a row, which can mean the end or an error, and only
        // SQLITE_DONE on both sides means that everything was read. After an error the records
        // appended so far stay in out although the result is false.
        if (basicRc == SQLITE_DONE && fullRc == SQLITE_DONE) return true;
        Logger::LogA(3, kTag, "db_read_failed|op=getUserInfoList, err=%s", sqlite3_errmsg(db_));
        return false;
    });
}

// Each record carries only the uid and the zef part, so it has to be merged by uid with the other
// lists and is not a complete user by itself.
bool DatabaseManager::getUserZefInfoList(std::vector<Data::UserInfo>& out) {
    return locked("getUserZefInfoList", [&]() {
        SqlStatement stmt(db_, *statements_, "SELECT uid, signature, zef_version FROM user_zef ORDER BY uid");
        return readRows("getUserZefInfoList", "user_zef", stmt, [&](RowReader& row) {
            Data::UserInfo info;
            info.uid = row.u64(0);
            readZef(row, 1, info);
            if (!row.ok()) return false;
            out.push_back(std::move(info));
            return true;
        });
    });
}

bool DatabaseManager::getBuddyInfoList(std::vector<Data::UserInfo>& out) {
    return locked("getBuddyInfoList", [&]() {
        SqlStatement stmt(db_, *statements_, "SELECT uid, remark_name, buddy_value FROM buddies ORDER BY uid");
        return readRows("getBuddyInfoList", "buddies", stmt, [&](RowReader& row) {
            Data::UserInfo info;
            info.uid = row.u64(0);
            readBuddy(row, 1, info);
            if (!row.ok()) return false;
            out.push_back(std::move(info));
            return true;
        });
    });
}

bool DatabaseManager::getUserKezInfoList(std::vector<Data::UserKezInfo>& out) {
    return locked("getUserKezInfoList", [&]() {
        SqlStatement stmt(db_, *statements_, "SELECT uid, value2, value3, value4, value5, value6, value7, value8, valid FROM user_kez"
                               " ORDER BY uid");
        return readRows("getUserKezInfoList", "user_kez", stmt, [&](RowReader& row) {
            Data::UserKezInfo kez;
            kez.uid = row.u64(0);
            kez.value2 = row.u32(1);
            kez.value3 = row.u32(2);
            kez.value4 = row.u32(3);
            kez.value5 = row.u32(4);
            kez.value6 = row.u32(5);
            kez.value7 = row.u32(6);
            kez.value8 = row.u32(7);
            kez.valid = row.i64(8) != 0;
            if (!row.ok()) return false;
            out.push_back(kez);
            return true;
        });
    });
}

bool DatabaseManager::saveUserBasicInfo(const Data::UserInfo& info) {
    return locked("saveUserBasicInfo", [&]() { return writeUserParts("saveUserBasicInfo", info, true, false, false); });
}

bool DatabaseManager::saveUserZefInfo(const Data::UserInfo& info) {
    return locked("saveUserZefInfo", [&]() { return writeUserParts("saveUserZefInfo", info, false, true, false); });
}

// With info.buddy false nothing is written, and that is not reported as a failure.
bool DatabaseManager::saveBuddyInfo(const Data::UserInfo& info) {
    return locked("saveBuddyInfo", [&]() { return writeUserParts("saveBuddyInfo", info, false, false, true); });
}

// Binds, runs and resets, so that one prepared statement can serve a whole list. All nine values
// are bound anew for each record, so none carries over from the one before. The caller provides
// the lock and, for a list, the transaction.
bool DatabaseManager::writeUserKez(const char* op, SqlStatement& stmt, const Data::UserKezInfo& info) {
    stmt.bindU64(1, info.uid)
        .bindInt(2, info.value2)
        .bindInt(3, info.value3)
        .bindInt(4, info.value4)
        .bindInt(5, info.value5)
        .bindInt(6, info.value6)
        .bindInt(7, info.value7)
        .bindInt(8, info.value8)
        .bindInt(9, info.valid ? 1 : 0);
    const bool ok = runWrite(op, stmt);
    // SQLite refuses new bindings on a statement that has been stepped and not reset, so without
    // this the second record of a list could not be bound. The reset also happens after a failed
    // write, with the result already kept in ok.
    stmt.reset();
    return ok;
}

bool DatabaseManager::saveUserKezInfo(const Data::UserKezInfo& info) {
    return locked("saveUserKezInfo", [&]() {
        SqlStatement stmt(db_, *statements_, kKezInsert);
        return writeUserKez("saveUserKezInfo", stmt, info);
    });
}

bool DatabaseManager::saveUserKezInfoList(const std::vector<Data::UserKezInfo>& list) {
    // Nothing to save is a success, and returning here avoids taking the lock and opening a
    // transaction for it.
    if (list.empty()) return true;
    return locked("saveUserKezInfoList", [&]() {
        // One commit for the list: a commit per record costs a journal write each, which made a
        // load of thousands of buddies wait on the disk. One statement for the list, too.
        return transaction("saveUserKezInfoList", [&]() {
            SqlStatement stmt(db_, *statements_, kKezInsert);
            for (const Data::UserKezInfo& info : list) {
                // The first failure ends the list, and the false result tells transaction() that
                // the batch is incomplete.
                if (!writeUserKez("saveUserKezInfoList", stmt, info)) return false;
            }
            return true;
        });
    });
}

bool DatabaseManager::deleteBuddy(uint64_t uid) {
    return locked("deleteBuddy", [&]() {
        // Only the buddy part: the user stays stored as a non-buddy.
        SqlStatement stmt(db_, *statements_, "DELETE FROM buddies WHERE uid = ?1");
        stmt.bindU64(1, uid);
        return runWrite("deleteBuddy", stmt);
    });
}

// deleteBuddy leaves the user_kez row in place, so removing a buddy together with these values
// takes both calls.
bool DatabaseManager::deleteBuddyExtra(uint64_t uid) {
    return locked("deleteBuddyExtra", [&]() {
        SqlStatement stmt(db_, *statements_, "DELETE FROM user_kez WHERE uid = ?1");
        stmt.bindU64(1, uid);
        return runWrite("deleteBuddyExtra", stmt);
    });
}

// No ORDER BY is needed, as the set sorts by itself. It is not cleared first, so pass an empty set
// if uids of removed buddies must not linger.
bool DatabaseManager::getBuddyUidList(std::set<uint64_t>& out) {
    return locked("getBuddyUidList", [&]() {
        SqlStatement stmt(db_, *statements_, "SELECT uid FROM buddies");
        return readRows("getBuddyUidList", "buddies", stmt, [&](RowReader& row) {
            const uint64_t uid = row.u64(0);
            if (!row.ok()) return false;
            out.insert(uid);
            return true;
        });
    });
}

}  // namespace Database
