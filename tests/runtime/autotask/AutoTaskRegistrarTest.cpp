/*
 * Checks that an AutoTaskRegistrar ties a task name's registration to its own lifetime. The first
 * three tests put a recording manager, or none at first, under the auto-task key and read back the
 * calls it logged; the last uses the host's real manager and looks at its task statistics.
 * Destruction order matters throughout, so registrars sit in smart pointers, optionals or inner
 * scopes that end at a chosen point.
 */
#include "runtime/autotask/AutoTaskRegistrar.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "host/autotask/AutoTaskManager.h"
#include "host/linkhub/Keys.h"
#include "module/autotask/AppUpdateAutoTask.h"
#include "module/autotask/HeartbeatAutoTask.h"
#include "module/autotask/TokenUpdateAutoTask.h"
#include "tests/module/autotask/AutoTaskFakes.h"
#include "tests/support/TestHost.h"

namespace {

using namespace AutoTaskFakes;
using Call = RecordingAutoTaskManager::Call;

// Flattens each call to one string so that a whole sequence can be compared at once. The number is
// kept for "register" only: a call for heartbeat with number 0 gives "register heartbeat 0", while
// its withdrawal gives just "unregister heartbeat".
std::vector<std::string> describe(const std::vector<Call>& calls) {
    std::vector<std::string> out;
    for (const Call& c : calls) {
        out.push_back(c.what + " " + c.name + (c.what == "register" ? " " + std::to_string(c.number) : ""));
    }
    return out;
}

// Loaded in this order, so that unloading withdraws "token_update" first and "app_update" last.
struct ModuleRegistrars {
    // Members are built top to bottom and destroyed bottom to top, so reordering these lines
    // changes the call sequences the first test expects.
    AutoTaskRegistrar appUpdate{ZefGame::AppUpdateAutoTask::kName, &createAppUpdateAutoTask};
    AutoTaskRegistrar heartbeat{ZefCore::HeartbeatAutoTask::kName, &createHeartbeatAutoTask};
    AutoTaskRegistrar tokenUpdate{ZefCore::TokenUpdateAutoTask::kName, &createTokenUpdateAutoTask};
};

TEST(AutoTaskRegistrarTest, RegistersAtConstructionAndWithdrawsAtDestruction) {
    // Declared first, so it is destroyed last, after the key handle and the registrars that depend
    // on it.
    IsolatedRegistry registry;
    auto manager = std::make_shared<RecordingAutoTaskManager>();
    auto key = offer<AutoTask::IAutoTaskManager>(Keys::kAutoTaskManager, manager);

    auto registrars = std::make_unique<ModuleRegistrars>();
    EXPECT_EQ(describe(manager->calls()),
              (std::vector<std::string>{"register app_update 0", "register heartbeat 0", "register token_update 0"}));
    EXPECT_TRUE(registrars->heartbeat.isRegistered());
    EXPECT_EQ(registrars->heartbeat.name(), "heartbeat");
    // The registrars keep the registry's object alive after its key is gone.
    key.reset();
    // Looks the object up afresh on each call and keeps no reference, so the check itself cannot
    // prolong the object's registration.
    auto registryObject = [] {
        return Framework::GetObjBase()->findObject<AutoTask::IAutoTaskManager>(Keys::kAutoTaskManager);
    };
    EXPECT_EQ(registryObject().get(), manager.get());

    // Drops the last registrars, and with them the registry's hold on the object. The local
    // `manager` pointer still owns the recorder, so its calls can be read afterwards.
    registrars.reset();
    EXPECT_FALSE(registryObject());
    // Each withdraws its name and then lets go of its registration.
    EXPECT_EQ(describe(manager->calls()),
              (std::vector<std::string>{"register app_update 0", "register heartbeat 0", "register token_update 0",
                                        "unregister token_update", "release token_update", "unregister heartbeat",
                                        "release heartbeat", "unregister app_update", "release app_update"}));
}

TEST(AutoTaskRegistrarTest, CreatorsMakeTheirTaskFromTheManagersValues) {
    IsolatedRegistry registry;
    auto manager = std::make_shared<RecordingAutoTaskManager>();
    auto key = offer<AutoTask::IAutoTaskManager>(Keys::kAutoTaskManager, manager);
    // Declared after `key`, so the registrars are destroyed while the manager can still be found.
    ModuleRegistrars registrars;

    struct Case {
        const char* name;
        std::function<bool(AutoTask::BaseAutoTask*)> isRightClass;
    };
    const std::vector<Case> cases = {
        {"app_update", [](AutoTask::BaseAutoTask* t) { return dynamic_cast<ZefGame::AppUpdateAutoTask*>(t) != nullptr; }},
        {"heartbeat", [](AutoTask::BaseAutoTask* t) { return dynamic_cast<ZefCore::HeartbeatAutoTask*>(t) != nullptr; }},
        {"token_update", [](AutoTask::BaseAutoTask* t) { return dynamic_cast<ZefCore::TokenUpdateAutoTask*>(t) != nullptr; }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        AutoTask::AutoTaskCreator creator = manager->creatorOf(c.name);
        // A failed assertion here leaves the whole test, so an empty creator is never called and
        // the remaining cases are not tried.
        ASSERT_FALSE(creator.empty());
        // `task` stays alive to the end of the loop body, so the second object made there cannot
        // reuse its address and compare equal by chance.
        boost::shared_ptr<AutoTask::BaseAutoTask> task = creator(std::string("given-") + c.name, 17, true);
        ASSERT_TRUE(task);
        EXPECT_TRUE(c.isRightClass(task.get()));
        EXPECT_EQ(task->name(), c.name);
        // The name is fixed by the task class, while the text comes from the creator's first
        // argument: for heartbeat, name() is "heartbeat" and text() is "given-heartbeat".
        EXPECT_EQ(task->text(), std::string("given-") + c.name);
        EXPECT_EQ(task->intervalSeconds(), 17u);
        EXPECT_TRUE(task->runsAtStart());
        // Two calls, two tasks.
        EXPECT_NE(creator(c.name, 1, false), task);
    }
}

// Without an auto-task manager at construction, nothing is registered, and nothing is
// withdrawn at destruction even when a manager has turned up meanwhile.
TEST(AutoTaskRegistrarTest, WithoutAManagerItDoesNothing) {
    IsolatedRegistry registry;
    // The optional lets the registrar be destroyed by hand, after a manager has appeared but
    // before the end of the test.
    std::optional<AutoTaskRegistrar> registrar;
    registrar.emplace("heartbeat", &createHeartbeatAutoTask);
    EXPECT_FALSE(registrar->isRegistered());
    EXPECT_TRUE(registrar->name().empty());

    auto manager = std::make_shared<RecordingAutoTaskManager>();
    auto key = offer<AutoTask::IAutoTaskManager>(Keys::kAutoTaskManager, manager);
    // The manager is already reachable here, so a destructor that looked it up again and withdrew
    // the name would leave a recorded call.
    registrar.reset();
    EXPECT_TRUE(manager->calls().empty());
}

// With the host's own manager: the name is registered while the registrar lives, and a second
// registrar whose registration was refused does not take the name away from the first.
TEST(AutoTaskRegistrarTest, WithTheHostManager) {
    ZefTest::TestHost host;
    auto manager = host.host().autoTaskManager();
    {
        AutoTaskRegistrar registrar(ZefCore::HeartbeatAutoTask::kName, &createHeartbeatAutoTask);
        EXPECT_TRUE(registrar.isRegistered());
        // With a null output pointer, the return value alone serves as the test for whether the
        // name is registered.
        EXPECT_TRUE(manager->taskStats("heartbeat", nullptr));
        {
            // The name is already taken, so this registration is refused. The inner scope destroys
            // the second registrar while the first still lives, and the checks after it show that
            // the name survived.
            AutoTaskRegistrar second(ZefCore::HeartbeatAutoTask::kName, &createHeartbeatAutoTask);
            EXPECT_FALSE(second.isRegistered());
        }
        EXPECT_TRUE(manager->taskStats("heartbeat", nullptr));
        EXPECT_TRUE(manager->startTask("heartbeat"));
        // The statistics below are read only after a pass has been seen; without one within five
        // seconds the test stops here.
        ASSERT_TRUE(manager->waitForPass(std::chrono::seconds(5)));
        AutoTask::AutoTaskManager::TaskStats stats;
        ASSERT_TRUE(manager->taskStats("heartbeat", &stats));
        EXPECT_TRUE(stats.created);
        // Compared with the manager's own default rather than a literal, so changing that default
        // does not break the test.
        EXPECT_EQ(stats.intervalSeconds, manager->taskDefaults("heartbeat").intervalSeconds);
    }
    EXPECT_FALSE(manager->taskStats("heartbeat", nullptr));
}

}  // namespace
