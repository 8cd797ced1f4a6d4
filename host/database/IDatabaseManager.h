#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/datamodel/ListVersionInfo.h"
#include "host/datamodel/LoginHistoryInfo.h"
#include "host/datamodel/LoginInfo.h"
#include "host/datamodel/TokenInfo.h"

namespace Database {

// The host's database manager: the user's data kept between runs. Callable from any thread; a
// write is visible to every later read. Reads never clear what they are handed: lists are
// appended to, maps and sets get the stored entries (a stored key replaces that key). Results
// are true when the call ran, false on a database error.
class IDatabaseManager {
public:
    virtual ~IDatabaseManager() = default;

    // Remembered logins, most recent login first.
    virtual bool getLoginInfoList(std::vector<Data::LoginInfo>& out) = 0;
    // The stored login of the uid into `out`; false, `out` untouched, when none is stored.
    virtual bool getLoginInfo(uint64_t uid, Data::LoginInfo& out) = 0;
    virtual bool deleteLoginInfo(uint64_t uid) = 0;
    // These three change only their columns of an existing record; a uid without one is left
    // without one.
    virtual bool updateLoginInfoFromUser(uint64_t uid, const std::string& avatarName) = 0;
    virtual bool saveLoginOptions(uint64_t uid, uint32_t options) = 0;
    // The token's id, text (the record's credential) and expiry.
    virtual bool saveLoginToken(uint64_t uid, const Data::TokenInfo& token) = 0;
    // Past logins, most recent first.
    virtual bool getLoginHistoryInfoList(std::vector<Data::LoginHistoryInfo>& out) = 0;

    virtual bool saveListVersion(uint32_t kind, uint32_t version) = 0;
    virtual bool getListVersions(std::unordered_map<uint32_t, uint32_t>& out) = 0;
    // Stored by (kind, id).
    virtual bool saveListVersionInfo(const Data::ListVersionInfo& info) = 0;
    virtual bool getListVersionInfos(std::vector<Data::ListVersionInfo>& out) = 0;
    virtual bool deleteListVersionInfo(uint64_t id, int32_t kind) = 0;
};

}  // namespace Database
