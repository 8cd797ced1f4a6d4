#pragma once

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "host/autotask/BaseAutoTask.h"
#include "runtime/autotask/AutoTaskNames.h"

namespace ZefCore {

// "token_update": asks the session manager to renew the short-term login token (the session
// manager decides whether one is due).
//
// run() is called on the auto-task manager's thread and stays there. Result: true, also when
// there is no session manager; false when a step threw (logged as "tk_upd_failed").
class TokenUpdateAutoTask : public AutoTask::BaseAutoTask {
public:
    static constexpr const char* kName = ZefCore::AutoTaskNames::kTokenUpdate;

    TokenUpdateAutoTask(const std::string& text, unsigned number, bool flag);
    ~TokenUpdateAutoTask() override;

    bool run(uint32_t runNumber) override;
};

}  // namespace ZefCore

// The creator handed to the auto-task manager for "token_update".
boost::shared_ptr<ZefCore::TokenUpdateAutoTask> createTokenUpdateAutoTask(const std::string& text, unsigned number,
                                                                         bool flag);
