#pragma once

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "host/autotask/BaseAutoTask.h"
#include "runtime/autotask/AutoTaskNames.h"

namespace ZefCore {

// "heartbeat": while the client is online, tells the servers it is alive (command 272, no
// body) and then sends every statistics text the statistics manager has ready (command 501,
// one text per request), both on the network manager's Alt route.
//
// run() is called on the auto-task manager's thread and stays there; it looks every object up
// again on each run and keeps nothing between runs. Its result: false when the heartbeat could
// not be sent (not online, disconnected run mode, no network manager, send refused), when
// there is no statistics manager, and when a step threw (logged as "hb_failed"); true
// otherwise. A statistics text whose send is refused goes back to the statistics manager;
// only texts the network manager accepted count in "stats_sent".
class HeartbeatAutoTask : public AutoTask::BaseAutoTask {
public:
    static constexpr const char* kName = ZefCore::AutoTaskNames::kHeartbeat;

    HeartbeatAutoTask(const std::string& text, unsigned number, bool flag);
    ~HeartbeatAutoTask() override;

    bool run(uint32_t runNumber) override;

private:
    bool runSteps();
};

}  // namespace ZefCore

// The creator handed to the auto-task manager for "heartbeat".
boost::shared_ptr<ZefCore::HeartbeatAutoTask> createHeartbeatAutoTask(const std::string& text, unsigned number,
                                                                     bool flag);
