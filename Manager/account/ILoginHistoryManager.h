#pragma once

#include <cstdint>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "host/datamodel/DataFwd.h"

namespace ZefCore {

// What this machine remembers about its logins: the remembered accounts, the history of past
// logins, and the rules built on them. The operations keep this order: other modules call them
// by position.
class ILoginHistoryManager {
public:
    virtual ~ILoginHistoryManager() = default;

    // Appends a copy of each past login, most recent first. Loaded once per process.
    virtual void getLoginHistoryInfoList(std::vector<boost::shared_ptr<Data::LoginHistoryInfo>>& out) = 0;
    // Appends a copy of each remembered login. Loaded once per process; the first load empties
    // the credentials of expired tokens (in memory only).
    virtual void getLoginInfoList(std::vector<boost::shared_ptr<Data::LoginInfo>>& out) = 0;
    // Forgets the uid's remembered login, in memory and in the database. Moves to the logic
    // thread.
    virtual void removeLoginInfo(uint64_t uid) = 0;
    // Whether a time (seconds since 1970, taken as unsigned) lies before now.
    virtual bool isExpired(int64_t time) = 0;
    // Whether this machine counts as a personal PC. Decided once per process; takes only this
    // object's locks and calls nothing back, so it may be asked under another manager's lock.
    virtual bool isPersonalPC() = 0;
    // Option bits of Data::LoginInfo: remember the password (bit 0) on a personal PC or when
    // remembering on any PC is allowed (bit 2).
    virtual bool canRememberPassword(unsigned options) = 0;
    // canRememberPassword over the stored options of the uid; false when none are stored.
    virtual bool rememberPasswordBehaviour(uint64_t uid) = 0;
    // Automatic login not switched off (bit 1) and either a personal PC or automatic login on
    // any PC (bit 3).
    virtual bool canAutoLogin(unsigned options) = 0;
    // canAutoLogin over the stored options of the uid; false when none are stored.
    virtual bool autoLoginBehaviour(uint64_t uid) = 0;
};

}  // namespace ZefCore
