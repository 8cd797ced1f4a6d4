#include "host/basekit/AppState.h"

#include <memory>

#include "host/basekit/Logger.h"
#include "host/linkhub/Keys.h"
#include "host/linkhub/ObjBase.h"
#include "host/platform/IZefPlatform.h"

namespace Utilities {
namespace AppState {

namespace {

// The platform object only when the host registered one: the state never loads a module.
std::shared_ptr<Framework::IZefPlatform> platform() {
    auto registry = Framework::GetObjBase();
    if (!registry->isRegistered(Keys::kPlatform)) return nullptr;
    return registry->getObject<Framework::IZefPlatform>(Keys::kPlatform);
}

}  // namespace

void set(Zef::AppState state) {
    if (std::shared_ptr<Framework::IZefPlatform> p = platform()) {
        p->setAppState(state);
    } else {
        Logger::LogA(2, "ZefAppState", "set_app_state_no_platform|state=%d", static_cast<int>(state));
    }
}

Zef::AppState get() {
    std::shared_ptr<Framework::IZefPlatform> p = platform();
    return p ? p->getAppState() : Zef::kAppStateStarting;
}

}  // namespace AppState
}  // namespace Utilities
