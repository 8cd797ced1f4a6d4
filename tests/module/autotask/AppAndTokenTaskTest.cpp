/*
 * Runs the app-update and token-update tasks by calling run directly with a run number, and checks
 * what they do with the managers they find in the object registry. One test uses the manager a
 * started TestHost provides; the others isolate the registry and register fakes by key, so a
 * look-up finds nothing until the test has offered something. The handle from a registration stays
 * in a local for as long as the runs need the key. Results are read from run's return value, the
 * fakes' call counts and captured log lines.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/appinfo/UpdateProcessManager.h"
#include "host/linkhub/Keys.h"
#include "host/linkhub/ObjBase.h"
#include "module/autotask/AppUpdateAutoTask.h"
#include "module/autotask/TokenUpdateAutoTask.h"
#include "tests/module/autotask/AutoTaskFakes.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestHost.h"

namespace {

using namespace AutoTaskFakes;

TEST(AppUpdateAutoTaskTest, AsksTheHostsUpdateProcessManagerForACheck) {
    ZefTest::TestHost host;
    auto found = Framework::GetObjBase()->getObject<ZefGame::IUpdateProcessManager>(Keys::kUpdateProcessManager);
    // The check counter is read through the host's concrete class, so the interface pointer is
    // cast down and the test stops if another class answers the key.
    auto hostManager = std::dynamic_pointer_cast<ZefGame::UpdateProcessManager>(found);
    ASSERT_TRUE(hostManager);
    ZefTest::LogCapture log;

    auto task = createAppUpdateAutoTask("app_update", 3600, false);
    EXPECT_TRUE(task->run(1));
    EXPECT_TRUE(task->run(2));
    EXPECT_EQ(hostManager->checkCount(), 2u);
    EXPECT_EQ(task->updateProcessManager(), found);
    EXPECT_EQ(log.count("start_update_check|n=2"), 1u);
}

// The update-process manager found by the latest run is kept until the next run or the task's
// end; a run that finds none keeps none and still succeeds.
TEST(AppUpdateAutoTaskTest, KeepsWhatTheLatestRunFound) {
    IsolatedRegistry registry;
    // Static because a local class cannot use its function's automatic variables. It counts the
    // Counted objects that exist at the moment.
    static std::atomic<int> alive{0};
    struct Counted : FakeUpdateProcessManager {
        Counted() { ++alive; }
        ~Counted() override { --alive; }
    };

    auto task = createAppUpdateAutoTask("app_update", 3600, false);
    EXPECT_TRUE(task->run(1));
    EXPECT_FALSE(task->updateProcessManager());

    // Creator and deleter both go through the interface pointer, so the void* is turned back into
    // the same type it was made from.
    auto key = Framework::GetObjBase()->registerClass(
        Keys::kUpdateProcessManager,
        []() -> void* { return static_cast<ZefGame::IUpdateProcessManager*>(new Counted()); },
        [](void* p) { delete static_cast<ZefGame::IUpdateProcessManager*>(p); });
    EXPECT_TRUE(task->run(2));
    ASSERT_TRUE(task->updateProcessManager());
    EXPECT_EQ(static_cast<FakeUpdateProcessManager*>(task->updateProcessManager().get())->calls, 1);
    EXPECT_EQ(alive.load(), 1);

    // The key is still registered here, so the count falls to 0 because the task lets go of the
    // object, not because the key is withdrawn.
    task.reset();
    EXPECT_EQ(alive.load(), 0);
}

TEST(TokenUpdateAutoTaskTest, AsksTheSessionManagerToRenewTheToken) {
    IsolatedRegistry registry;
    auto task = createTokenUpdateAutoTask("token_update", 60, false);
    // Without a session manager the step is skipped.
    EXPECT_TRUE(task->run(1));

    auto session = std::make_shared<FakeSessionManager>();
    auto key = offer<ZefCore::ISessionManager>(Keys::kSessionManager, session);
    EXPECT_TRUE(task->run(2));
    EXPECT_TRUE(task->run(3));
    // Three runs give two calls, since the first run came before the session manager was offered.
    EXPECT_EQ(session->calls(), 2);
}

// Whatever a task's step throws is logged once at level 3 with the task's own words and the
// run reports failure.
TEST(AutoTaskExceptionsTest, EachTaskReportsAThrowingStepAsAFailedRun) {
    struct Case {
        const char* label;
        std::function<std::shared_ptr<void>(Behaviour)> offerThrowing;
        std::function<bool()> run;
        const char* words;
    };
    const std::vector<Case> cases = {
        {"app_update",
         [](Behaviour b) {
             return offer<ZefGame::IUpdateProcessManager>(Keys::kUpdateProcessManager,
                                                          std::make_shared<FakeUpdateProcessManager>(b));
         },
         [] { return createAppUpdateAutoTask("app_update", 1, false)->run(1); }, "app_upd_auto_task_failed"},
        {"token_update",
         [](Behaviour b) {
             return offer<ZefCore::ISessionManager>(Keys::kSessionManager, std::make_shared<FakeSessionManager>(b));
         },
         [] { return createTokenUpdateAutoTask("token_update", 1, false)->run(1); }, "tk_upd_failed"},
    };
    IsolatedRegistry registry;
    for (const Case& c : cases) {
        for (Behaviour behaviour : {Behaviour::kThrowStd, Behaviour::kThrowOther}) {
            const bool standard = behaviour == Behaviour::kThrowStd;
            SCOPED_TRACE(std::string(c.label) + (standard ? " std::exception" : " other"));
            // The handle belongs to this pass and is released at its end, so the next pass can
            // offer the same key with another behaviour.
            auto key = c.offerThrowing(behaviour);
            ZefTest::LogCapture log;
            EXPECT_FALSE(c.run());
            // A std::exception adds its text, giving "tk_upd_failed|err=link down"; the thrown int
            // has no text, so the line must be the bare words.
            const std::string expected = std::string(c.words) + (standard ? "|err=link down" : "");
            size_t lines = 0;
            for (const auto& line : log.lines()) {
                if (line.message.find(c.words) != 0) continue;
                ++lines;
                EXPECT_EQ(line.message, expected);
                EXPECT_EQ(line.level, 3);
                EXPECT_EQ(line.tag, "ZefAutoTaskManager");
            }
            // Without this count the checks inside the loop would pass when no line matched at
            // all.
            EXPECT_EQ(lines, 1u);
        }
    }
}

}  // namespace
