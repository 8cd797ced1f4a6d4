/*
 * Shared helpers for the database tests: whole-file reads and writes, a look at a file's schema
 * version, awkward texts, a filled login record and a fixture. The fixture gives each test its own
 * folder and an open manager in db_, and reopen() swaps that manager for a new one on the same
 * file. Tests write, reopen and read, so that what they see comes from the file and not from a
 * live manager's memory.
 */
#pragma once

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "host/database/DatabaseManager.h"
#include "tests/support/TempDir.h"

namespace ZefTest {

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string, the
// same as an empty file.
inline std::string readFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream buffer;
    buffer << in.rdbuf();
    return buffer.str();
}

inline void writeFileBytes(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// PRAGMA user_version of a database file; -1 when it cannot be read.
inline int userVersionOf(const std::string& path) {
    sqlite3* db = nullptr;
    int version = -1;
    // Read-only without the create flag, so asking about a missing file does not make one.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* stmt = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &stmt, nullptr) == SQLITE_OK &&
            sqlite3_step(stmt) == SQLITE_ROW) {
            version = sqlite3_column_int(stmt, 0);
        }
        // Also runs when preparing failed; finalizing a null statement does nothing.
        sqlite3_finalize(stmt);
    }
    // SQLite can hand out a handle even when opening fails, so it is closed on both paths.
    sqlite3_close_v2(db);
    return version;
}

// Texts that must come back byte for byte from every text column.
inline std::vector<std::string> hostileTexts() {
    // The text with NUL bytes gives its length, 11, because the constructor would otherwise stop
    // at the first NUL; the last NUL counts too. The final text is 1 MiB long.
    return {
        "",
        "plain",
        "it's \"quoted\"",
        "'; DROP TABLE x;--",
        std::string("nul\0inside\0", 11),
        "\xff\xfe invalid \xc3 utf-8 \x80",
        "\xe4\xb8\xad\xe6\x96\x87 \xf0\x9f\x8e\xae",
        std::string(1 << 20, 'M'),
    };
}

// A database manager on a file in a fresh temporary folder, reopened at will.
class DatabaseFixture : public ::testing::Test {
protected:
    // A failure is recorded here with its error text but does not stop the test; callers assert on
    // the pointer.
    std::shared_ptr<Database::DatabaseManager> open() {
        std::string error;
        auto db = Database::DatabaseManager::open(dir_.path(), &error);
        EXPECT_TRUE(db) << error;
        return db;
    }
    // Closes the current manager (checkpointing its file) and opens the file again.
    void reopen() {
        // The old manager is released before the new one opens. This closes it only if db_ is the
        // last owner, so tests should not keep a copy of the pointer.
        db_.reset();
        db_ = open();
        ASSERT_TRUE(db_);
    }
    void SetUp() override {
        db_ = open();
        ASSERT_TRUE(db_);
    }
    std::string dbPath() const { return dir_.file(Database::DatabaseManager::kFileName); }

    // Declared before db_ so that it is destroyed after it: the manager is released while its
    // folder object still exists.
    TempDir dir_;
    std::shared_ptr<Database::DatabaseManager> db_;
};

// Sets members to distinctive values, some at the edge of their type: a token id and a login time
// above the signed 64-bit range, a negative expiry and options with all 32 bits set. The derived
// key and captcha members are filled so that tests can tell they were not stored.
inline Data::LoginInfo fullLogin(uint64_t uid) {
    Data::LoginInfo info;
    info.loginType = 1;
    info.loginParam1 = 3;
    info.loginParam2 = 4;
    info.tokenId = 0xF000000000000005ULL;
    info.uid = uid;
    info.account = "account-" + std::to_string(uid);
    info.credential = "credential-" + std::to_string(uid);
    info.derivedKey = std::string(32, 'k');
    info.loginTime = 0xFFFFFFFF00000001ULL;
    info.tokenExpiry = -5;
    info.options = 0xFFFFFFFFu;
    info.avatarName = "avatar-" + std::to_string(uid);
    info.loginMode = 4;
    info.status = 0x2201;
    info.captchaKey = std::string(32, 'c');
    info.captchaAnswer = "answer";
    return info;
}

}  // namespace ZefTest
