#include "module/autotask/HeartbeatAutoTask.h"

#include <exception>
#include <vector>

#include <boost/make_shared.hpp>

#include "Manager/updates/IStatsManager.h"
#include "host/basekit/Logger.h"
#include "host/net/IZefNetworkManager.h"
#include "host/platform/IZefPlatform.h"
#include "runtime/ObjectGetters.h"
#include "schema/Commands.h"
#include "schema/ZefData.pb.h"

namespace ZefCore {

namespace {

const char* const kTaskTag = "HeartbeatAutoTask";
const char* const kManagerTag = "ZefAutoTaskManager";

// Connection states in which the servers can be reached (2 signing in, 3 signed in).
bool isOnline(uint32_t state) { return state == 2 || state == 3; }

// Gives the texts from `from` on back to the statistics manager. Used when a step throws while
// texts are still unsent; the text whose send threw goes back too, since it may not have gone.
void handBack(IStatsManager& stats, const std::vector<std::string>& texts, size_t from) {
    for (size_t i = from; i < texts.size(); ++i) {
        if (texts[i].empty()) continue;
        try {
            stats.restoreUnsentStats(texts[i]);
        } catch (...) {
            // Nothing more can be done for it here; the exception that brought us here is what
            // gets reported.
        }
    }
}

}  // namespace

HeartbeatAutoTask::HeartbeatAutoTask(const std::string& text, unsigned number, bool flag)
    : BaseAutoTask(kName, text, number, flag) {}

HeartbeatAutoTask::~HeartbeatAutoTask() = default;

bool HeartbeatAutoTask::run(uint32_t /*runNumber*/) {
    // A run that throws did not do its work: it is reported and counts as a failed run.
    try {
        return runSteps();
    } catch (const std::exception& e) {
        Logger::LogA(3, kManagerTag, "hb_failed|err=%s", e.what());
    } catch (...) {
        Logger::LogA(3, kManagerTag, "hb_failed");
    }
    return false;
}

bool HeartbeatAutoTask::runSteps() {
    {
        std::shared_ptr<Framework::IZefPlatform> platform = getPlatform();
        if (!platform || !isOnline(platform->getConnectionState())) {
            Logger::LogA(2, kTaskTag, "exit_autotask_not_online_or_silient");
            return false;
        }
        if (platform->getRunMode() & Framework::kRunModeDisconnected) {
            Logger::LogA(2, kTaskTag, "exit_autotask_disconnected");
            return false;
        }
    }

    std::shared_ptr<Net::IZefNetworkManager> network = getNetworkManager();
    if (!network) {
        Logger::LogA(2, kManagerTag, "hb_auto_task_invalid_network_mgr");
        return false;
    }
    if (!network->sendEmptyRequestAlt(ZefData::Cmd::kHeartbeat, Net::StatusCallback(), 0)) return false;

    std::shared_ptr<IStatsManager> stats = getStatsManager();
    if (!stats) return false;

    // Each text is sent as it is: one record, or a batch of several.
    std::vector<std::string> texts;
    if (!stats->collectStats(texts)) return true;

    unsigned sent = 0;
    size_t i = 0;
    try {
        for (; i < texts.size(); ++i) {
            const std::string& text = texts[i];
            if (text.empty()) continue;
            auto request = boost::make_shared<ZefData::ClientDataReportRequest>();
            request->set_stats_record(text);
            // No reply is expected: nothing is held waiting for one.
            if (network->sendRequestAltNoReply(ZefData::Cmd::kClientDataReport, request)) {
                ++sent;
            } else {
                // Refused before it went anywhere: kept for a later run instead of being lost.
                stats->restoreUnsentStats(text);
            }
        }
    } catch (...) {
        handBack(*stats, texts, i);
        throw;
    }
    Logger::LogA(1, kManagerTag, "stats_sent|num=%u", sent);
    return true;
}

}  // namespace ZefCore

boost::shared_ptr<ZefCore::HeartbeatAutoTask> createHeartbeatAutoTask(const std::string& text, unsigned number,
                                                                     bool flag) {
    return boost::make_shared<ZefCore::HeartbeatAutoTask>(text, number, flag);
}
