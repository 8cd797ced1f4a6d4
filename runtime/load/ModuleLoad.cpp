// Load-time set-up of the module, in one file so that its order is the order of the
// definitions below: they run when the host loads libhubaddon.so and are destroyed in reverse
// order when it unloads it, each withdrawing what it registered. None of them creates a
// registered object, posts work or connects to a signal.
#include "Manager/account/ModuleSwitchManager.h"
#include "Manager/account/RegionManager.h"
#include "Manager/social/DiscussionAvatarManager.h"
#include "Manager/social/DiscussionManager.h"
#include "host/linkhub/Keys.h"
#include "runtime/autotask/AppUpdateAutoTask.h"
#include "runtime/autotask/AutoTaskRegistrar.h"
#include "runtime/autotask/HeartbeatAutoTask.h"
#include "runtime/autotask/TokenUpdateAutoTask.h"
#include "runtime/load/Registration.h"
#include "runtime/plugin/HubAddon.h"
#include "runtime/router/NetworkRouterManager.h"
#include "runtime/signal/NamedSignals.h"
#include "schema/ZefDataSetup.h"

namespace {

// The auto tasks' creators, so the host's auto-task manager can make them; withdrawn last, with
// "token_update" first.
const AutoTaskRegistrar appUpdateTaskRegistrar(ZefGame::AppUpdateAutoTask::kName, &createAppUpdateAutoTask);
const AutoTaskRegistrar heartbeatTaskRegistrar(ZefCore::HeartbeatAutoTask::kName, &createHeartbeatAutoTask);
const AutoTaskRegistrar tokenUpdateTaskRegistrar(ZefCore::TokenUpdateAutoTask::kName, &createTokenUpdateAutoTask);

// The plug-in object, then the module's named signals.
const std::shared_ptr<void> hubAddonRegistration =
    ZefCore::registerModuleClass<ZefCore::IHubAddon, ZefCore::HubAddon>(Keys::kHubAddon);
const NamedSignalHolder namedSignalHolder = createNamedSignals();

// The managers, in the order of their table (those that exist so far).
const std::shared_ptr<void> networkRouterRegistration =
    ZefCore::registerModuleClass<ZefCore::INetworkRouterManager, ZefCore::NetworkRouterManager>(
        Keys::kNetworkRouterManager);
const std::shared_ptr<void> regionRegistration =
    ZefCore::registerModuleClass<ZefCore::IRegionManager, ZefCore::RegionManager>(Keys::kRegionManager);
const std::shared_ptr<void> moduleSwitchRegistration =
    ZefCore::registerModuleClass<ZefCore::IModuleSwitchManager, ZefCore::ModuleSwitchManager>(
        Keys::kModuleSwitchManager);
const std::shared_ptr<void> discussionRegistration =
    ZefCore::registerModuleClass<ZefCore::IDiscussionManager, ZefCore::DiscussionManager>(Keys::kDiscussionManager);
const std::shared_ptr<void> discussionAvatarRegistration =
    ZefCore::registerModuleClass<ZefCore::IDiscussionAvatarManager, ZefCore::DiscussionAvatarManager>(
        Keys::kDiscussionAvatarManager);

// The wire messages last.
const bool schemaReady = (ZefData::protobuf_AddDesc_ZefData_2eproto(), true);

}  // namespace
