#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "host/database/DatabaseSeal.h"
#include "host/database/IDatabaseManager.h"

struct sqlite3;
struct sqlite3_stmt;

namespace Database {

class SqlStatement;

// The database manager on one SQLite file in the data folder (WAL mode, mode 0600, versioned
// with PRAGMA user_version). One connection serves every thread under one mutex. Credentials
// and tokens are sealed before they are written (see DatabaseSeal). A row of the wrong shape is
// logged and skipped.
class DatabaseManager final : public IDatabaseManager {
public:
    static constexpr const char* kFileName = "zefdatabase.db";
    // The schema this build writes; a file of a newer one is left alone.
    static constexpr int kSchemaVersion = 1;

    // Opens "<dataFolder>/zefdatabase.db", making it and its schema when missing. Empty, with the
    // reason in `error` (and a log line), when the file is not a database, is of a newer schema,
    // or cannot be used; such a file is left untouched.
    static std::shared_ptr<DatabaseManager> open(const std::string& dataFolder, std::string* error);

    ~DatabaseManager() override;
    DatabaseManager(const DatabaseManager&) = delete;
    DatabaseManager& operator=(const DatabaseManager&) = delete;

    const std::string& path() const { return path_; }

    // Host-side writers: the login module's part, used by zefhost and tests.
    // Stores (replaces) the remembered login of info.uid; derived key and captcha stay out.
    bool saveLoginInfo(const Data::LoginInfo& info);
    bool addLoginHistory(const Data::LoginHistoryInfo& info);

    // IDatabaseManager
    bool getLoginInfoList(std::vector<Data::LoginInfo>& out) override;
    bool getLoginInfo(uint64_t uid, Data::LoginInfo& out) override;
    bool deleteLoginInfo(uint64_t uid) override;
    bool updateLoginInfoFromUser(uint64_t uid, const std::string& avatarName) override;
    bool saveLoginOptions(uint64_t uid, uint32_t options) override;
    bool saveLoginToken(uint64_t uid, const Data::TokenInfo& token) override;
    bool getLoginHistoryInfoList(std::vector<Data::LoginHistoryInfo>& out) override;
    bool saveListVersion(uint32_t kind, uint32_t version) override;
    bool getListVersions(std::unordered_map<uint32_t, uint32_t>& out) override;
    bool saveListVersionInfo(const Data::ListVersionInfo& info) override;
    bool getListVersionInfos(std::vector<Data::ListVersionInfo>& out) override;
    bool deleteListVersionInfo(uint64_t id, int32_t kind) override;

private:
    explicit DatabaseManager(std::string path);
    bool openDatabase(const std::string& dataFolder, std::string* error);
    bool migrate(std::string* error);

    // Runs `body` under the lock; an exception or a failed step is logged with `op` and answers
    // false.
    template <class F>
    bool locked(const char* op, F&& body);
    // Runs a write statement; logs and answers false when it fails.
    bool runWrite(const char* op, SqlStatement& stmt);
    // Only for a record that exists: `op` changed no row means there is none.
    bool updateExisting(const char* op, uint64_t uid, SqlStatement& stmt);

    bool readLoginRow(sqlite3_stmt* stmt, Data::LoginInfo& info);

    const std::string path_;
    std::mutex mutex_;
    sqlite3* db_ = nullptr;
    DatabaseSeal seal_;
};

}  // namespace Database
