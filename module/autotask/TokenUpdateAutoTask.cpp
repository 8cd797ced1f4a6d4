/*
 * Calls the session manager's token update once per run and reports through the result whether
 * that threw.
 */
#include "module/autotask/TokenUpdateAutoTask.h"

#include <exception>

#include <boost/make_shared.hpp>

#include "Manager/account/ISessionManager.h"
#include "host/basekit/Logger.h"
#include "runtime/ObjectGetters.h"

namespace ZefCore {

namespace {
const char* const kTag = "ZefAutoTaskManager";
}  // namespace

TokenUpdateAutoTask::TokenUpdateAutoTask(const std::string& text, unsigned number, bool flag)
    : BaseAutoTask(kName, text, number, flag) {}

TokenUpdateAutoTask::~TokenUpdateAutoTask() = default;

bool TokenUpdateAutoTask::run(uint32_t /*runNumber*/) {
    try {
        // `session` lives only for this statement: it keeps the manager alive during the call, and
        // the task holds nothing between runs. A null pointer skips the call and still gives true,
        // so true does not prove that an update was requested.
        if (std::shared_ptr<ISessionManager> session = getSessionManager()) session->updateShortTermLoginToken();
        return true;
    } catch (const std::exception& e) {
        Logger::LogA(3, kTag, "tk_upd_failed|err=%s", e.what());
    } catch (...) {
        // Reached by exceptions not derived from std::exception, which offer no what() to log.
        Logger::LogA(3, kTag, "tk_upd_failed");
    }
    // A run that threw did not do its work.
    return false;
}

}  // namespace ZefCore

boost::shared_ptr<ZefCore::TokenUpdateAutoTask> createTokenUpdateAutoTask(const std::string& text, unsigned number,
                                                                         bool flag) {
    return boost::make_shared<ZefCore::TokenUpdateAutoTask>(text, number, flag);
}
