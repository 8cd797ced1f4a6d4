#pragma once

// The names under which the host's auto-task manager knows the module's auto tasks (the tasks
// themselves belong to the module's assembly, module/autotask/). A manager that configures or
// starts one names it through these.
namespace ZefCore::AutoTaskNames {

constexpr char kAppUpdate[] = "app_update";
constexpr char kHeartbeat[] = "heartbeat";
constexpr char kTokenUpdate[] = "token_update";

}  // namespace ZefCore::AutoTaskNames
