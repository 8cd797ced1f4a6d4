/*
 * Checks the task manager as part of a whole host, from registration to shutdown. The registry
 * must hand out the same manager that the host owns, and a task started through the interface must
 * run repeatedly. Stopping the host then has to unregister the manager and destroy the task, while
 * the test still holds the manager and the creator's handle, both of which must stay usable but
 * without effect.
 */
#include <gtest/gtest.h>

#include "host/autotask/AutoTaskManager.h"
#include "host/linkhub/Keys.h"
#include "host/linkhub/ObjBase.h"
#include "host/setup/HostSetup.h"
#include "tests/host/autotask/AutoTaskTestSupport.h"
#include "tests/support/TestHost.h"

namespace {

using namespace AutoTaskTest;

TEST(AutoTaskManagerHost, TheHostRegistersOneManagerAndStopsItFirst) {
    ZefTest::TestHost testHost;
    ZefHost::HostSetup& host = testHost.host();

    auto registry = Framework::GetObjBase();
    auto manager = registry->getObject<AutoTask::IAutoTaskManager>(Keys::kAutoTaskManager);
    ASSERT_TRUE(manager);
    EXPECT_EQ(manager, registry->getObject<AutoTask::IAutoTaskManager>(Keys::kAutoTaskManager));
    ASSERT_TRUE(host.autoTaskManager());
    // The cast gives both sides the interface type, so the comparison is about the same object.
    EXPECT_EQ(manager.get(), static_cast<AutoTask::IAutoTaskManager*>(host.autoTaskManager().get()));

    // Through the interface, as a module sees it.
    auto probe = std::make_shared<Probe>();
    probe->interval = 20ms;
    host.autoTaskManager()->setTaskDefaults("probe_task", AutoTask::AutoTaskManager::TaskDefaults{60, true});
    auto handle = manager->registerTaskCreator("probe_task", creatorFor(probe), 0);
    ASSERT_TRUE(handle);
    EXPECT_TRUE(manager->startTask("probe_task"));
    ASSERT_TRUE(probe->waitRuns(2));

    host.stop();
    EXPECT_FALSE(registry->isRegistered(Keys::kAutoTaskManager));
    EXPECT_FALSE(host.autoTaskManager());
    // The task went with the host's stop, although a module still holds the manager.
    EXPECT_EQ(probe->destroyedCount(), 1);
    const size_t runs = probe->runs();
    EXPECT_FALSE(manager->startTask("probe_task"));
    EXPECT_FALSE(manager->unregisterTaskCreator("probe_task"));
    handle.reset();
    // This is five of the probe's 20 ms intervals, long enough for a surviving task to raise the
    // count.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(probe->runs(), runs);
}

}  // namespace
