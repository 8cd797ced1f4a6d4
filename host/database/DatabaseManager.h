#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "host/database/DatabaseSeal.h"
#include "host/database/IDatabaseManager.h"

struct sqlite3;
struct sqlite3_stmt;

namespace Config {
class ZefConfig;
}

namespace Database {

class RowReader;
class SqlStatement;
class StatementCache;

// The database manager on one SQLite file in the data folder (WAL mode, mode 0600, versioned
// with PRAGMA user_version). One connection serves every thread under one mutex. Credentials
// and tokens are sealed before they are written (see DatabaseSeal). A row of the wrong shape is
// logged and skipped.
class DatabaseManager final : public IDatabaseManager {
public:
    static constexpr const char* kFileName = "zefdatabase.db";
    // The schema this build writes; a file of a newer one is left alone.
    static constexpr int kSchemaVersion = 2;

    // Opens "<dataFolder>/zefdatabase.db", making it and its schema when missing and recovering
    // what a crash left. A file that is not a database is kept aside under a time-stamped name
    // and a new one made. Empty, with the reason in `error` (and a log line), when the file is of
    // a newer schema (left untouched), cannot be used, or its key file is refused.
    static std::shared_ptr<DatabaseManager> open(const std::string& dataFolder, std::string* error);

    ~DatabaseManager() override;
    DatabaseManager(const DatabaseManager&) = delete;
    DatabaseManager& operator=(const DatabaseManager&) = delete;

    const std::string& path() const { return path_; }
    // Where the file found at path() was kept because it was not a database; empty if it was.
    const std::string& setAsideAs() const { return setAsideAs_; }

    // Host-side writers: the login module's part, used by zefhost and tests.
    // Stores (replaces) the remembered login of info.uid; derived key and captcha stay out.
    bool saveLoginInfo(const Data::LoginInfo& info);
    bool addLoginHistory(const Data::LoginHistoryInfo& info);
    // The installer's part: one file of the installed client, by file id.
    bool saveFileVersion(const Data::FileVersionInfo& info);
    // The configuration store that flush() puts on disk too.
    void setConfigStore(const std::shared_ptr<Config::ZefConfig>& config);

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
    bool saveUserInfo(const Data::UserInfo& info) override;
    bool getUserInfo(uint64_t uid, Data::UserInfo& out) override;
    bool saveDiscussionInfo(const Data::DiscussionInfo& info) override;
    bool getDiscussionList(std::vector<Data::DiscussionInfo>& out) override;
    bool deleteDiscussion(uint64_t discussionId, uint32_t deletedMark) override;
    bool deleteInvalidDiscussion(uint64_t discussionId) override;
    bool addDiscussionMember(uint64_t uid, uint64_t discussionId) override;
    bool deleteDiscussionMember(uint64_t uid, uint64_t discussionId) override;
    bool deleteDiscussionMembers(uint64_t discussionId) override;
    bool getDiscussionMembers(uint64_t discussionId, std::set<uint64_t>& out) override;
    bool getAllDiscussionMembers(std::map<uint64_t, std::set<uint64_t>>& out) override;
    bool getDiscussionLocalValue(uint64_t discussionId, uint32_t& out) override;
    bool getDiscussionMembersLimited(uint64_t discussionId, std::set<uint64_t>& out, uint32_t count) override;
    bool getTagList(std::map<uint64_t, Data::TagInfo>& out) override;
    bool saveTagInfo(const Data::TagInfo& info) override;
    bool deleteTag(uint64_t tagId) override;
    bool clearTags() override;
    bool getTagBuddyRelations(std::vector<std::pair<uint64_t, uint64_t>>& out) override;
    bool addTagBuddyRelation(uint64_t tagId, uint64_t uid) override;
    bool deleteTagBuddyRelation(uint64_t tagId, uint64_t uid) override;
    bool getUserInfoList(std::vector<Data::UserInfo>& out) override;
    bool getUserZefInfoList(std::vector<Data::UserInfo>& out) override;
    bool getBuddyInfoList(std::vector<Data::UserInfo>& out) override;
    bool getUserKezInfoList(std::vector<Data::UserKezInfo>& out) override;
    bool saveUserBasicInfo(const Data::UserInfo& info) override;
    bool saveUserZefInfo(const Data::UserInfo& info) override;
    bool saveBuddyInfo(const Data::UserInfo& info) override;
    bool saveUserKezInfo(const Data::UserKezInfo& info) override;
    bool saveUserKezInfoList(const std::vector<Data::UserKezInfo>& list) override;
    bool deleteBuddy(uint64_t uid) override;
    bool deleteBuddyExtra(uint64_t uid) override;
    bool getBuddyUidList(std::set<uint64_t>& out) override;
    bool saveUserRecentGameList(uint64_t uid, const std::vector<Data::UserRecentGameListInfo>& list,
                                uint32_t receiveTime) override;
    bool getUserRecentGameLists(std::unordered_map<uint64_t, std::vector<Data::UserRecentGameListInfo>>& lists,
                                std::unordered_map<uint64_t, uint32_t>& receiveTimes) override;
    bool saveUserGameInfo(const Data::UserGameInfo& info) override;
    bool getUserGameInfos(uint64_t uid,
                          std::unordered_map<uint64_t, std::unordered_map<uint32_t, Data::UserGameInfo>>& out) override;
    bool saveGameDataInfo(const Data::GameDataInfo& info) override;
    bool updateGameIcon(uint32_t gameId, const std::wstring& iconPath) override;
    bool getGameDataInfoList(std::vector<Data::GameDataInfo>& out) override;
    bool saveVoiceOverlayConfig(uint32_t appId, const std::string& json) override;
    bool getVoiceOverlayConfigs(std::unordered_map<uint32_t, std::string>& out) override;
    bool getFileVersionList(std::vector<Data::FileVersionInfo>& out) override;
    bool flush() override;

private:
    explicit DatabaseManager(std::string path);
    bool openDatabase(const std::string& dataFolder, std::string* error);
    bool migrate(std::string* error);

    // Runs `body` under the lock; an exception is logged with `op` and answers false.
    bool locked(const char* op, const std::function<bool()>& body);
    // Under the lock: runs `body` in one transaction, committed when it answers true.
    bool transaction(const char* op, const std::function<bool()>& body);
    // Runs a write statement; logs and answers false when it fails.
    bool runWrite(const char* op, SqlStatement& stmt);
    // Steps through every row; `take` reads one and answers false for a row of the wrong shape,
    // which is logged against `table` and skipped. False on a database error.
    bool readRows(const char* op, const char* table, SqlStatement& stmt, const std::function<bool(RowReader&)>& take);
    // Under the lock: a full checkpoint of the journal into the main file.
    bool checkpoint(const char* op);
    bool writeUserParts(const char* op, const Data::UserInfo& info, bool basicAndFull, bool zef, bool buddyPart);
    // Binds `info` to `stmt` (the Kez insert), runs it and resets it for the next record.
    bool writeUserKez(const char* op, SqlStatement& stmt, const Data::UserKezInfo& info);
    // Only for a record that exists: `op` changed no row means there is none.
    bool updateExisting(const char* op, uint64_t uid, SqlStatement& stmt);

    bool readLoginRow(sqlite3_stmt* stmt, Data::LoginInfo& info);

    const std::string path_;
    std::string setAsideAs_;
    std::mutex mutex_;
    sqlite3* db_ = nullptr;
    // The connection's statements, reused from call to call; finalized before it closes.
    std::unique_ptr<StatementCache> statements_;
    DatabaseSeal seal_;
    std::weak_ptr<Config::ZefConfig> config_;
};

}  // namespace Database
