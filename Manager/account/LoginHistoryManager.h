#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "Manager/account/ILoginHistoryManager.h"
#include "host/datamodel/LoginHistoryInfo.h"
#include "host/datamodel/LoginInfo.h"
#include "runtime/task/CallbackHolder.h"

namespace ZefCore {

// The remembered logins and the login history of this machine, both read from the database
// once per process, and the personal-machine test built on the history: a machine is personal
// when a start-up switch or an earlier verdict says so, when its last few logins all come from
// one account spread over more than a day, or when the logins of a longer stretch come from few
// accounts of which one spans more than a day. A verdict of "personal" is stored so that it
// holds in later runs.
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

    // Forgets the process-wide state (the lists' loaded flags and the personal-machine verdict),
    // so that a test can start over in one process.
    static void resetProcessStateForTests();

private:
    bool computePersonalPC();

    std::mutex mutex_;
    std::vector<Data::LoginHistoryInfo> history_;
    std::vector<Data::LoginInfo> logins_;
    Framework::CallbackHolder callbacks_;
};

}  // namespace ZefCore
