#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <vector>

#include "Manager/account/ILoginHistoryManager.h"
#include "host/datamodel/LoginHistoryInfo.h"
#include "host/datamodel/LoginInfo.h"
#include "runtime/task/CallbackHolder.h"

namespace ZefCore {

// The remembered logins and the login history of this machine, both read from the database
// once per manager, and the personal-machine test built on the history: a machine is personal
// when a start-up switch or an earlier verdict says so, when its last few logins all come from
// one account spread over more than a day, or when the logins of a longer stretch come from few
// accounts of which one spans more than a day. A verdict of "personal" is stored so that it
// holds in later runs.
//
// What is read once (the two lists, the verdict) belongs to the manager object, not to the
// process: the registry makes a new manager when a host starts again, possibly on another data
// folder, and that one reads its own.
//
// Registry object, reached through ILoginHistoryManager. The lists change only under the lock;
// the rule slots keep no state.
class LoginHistoryManager : public ILoginHistoryManager {
public:
    LoginHistoryManager();
    ~LoginHistoryManager() override;
    LoginHistoryManager(const LoginHistoryManager&) = delete;
    LoginHistoryManager& operator=(const LoginHistoryManager&) = delete;

    void getLoginHistoryInfoList(std::vector<boost::shared_ptr<Data::LoginHistoryInfo>>& out) override;
    void getLoginInfoList(std::vector<boost::shared_ptr<Data::LoginInfo>>& out) override;
    void removeLoginInfo(uint64_t uid) override;
    bool isExpired(int64_t time) override;
    bool isPersonalPC() override;
    bool canRememberPassword(unsigned options) override;
    bool rememberPasswordBehaviour(uint64_t uid) override;
    bool canAutoLogin(unsigned options) override;
    bool autoLoginBehaviour(uint64_t uid) override;

private:
    bool computePersonalPC();

    std::mutex mutex_;
    std::vector<Data::LoginHistoryInfo> history_;
    std::vector<Data::LoginInfo> logins_;
    // Set by the first read of each list, whether or not the database was there.
    bool historyLoaded_ = false;
    bool loginsLoaded_ = false;
    // Held while the verdict is decided, so that a second asker waits for the first one's
    // answer. Taken before mutex_, never after it.
    std::mutex personalMutex_;
    std::optional<bool> personal_;
    Framework::CallbackHolder callbacks_;
};

}  // namespace ZefCore
