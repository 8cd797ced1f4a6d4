#pragma once

#include "host/framework/ZefBasePlugin.h"

namespace ZefCore {

// The module's plug-in object, as the host drives it: a first start stage (init), a second one
// once the user has signed in (initAfterLogin), three user-interface notifications and the stop
// (uninit).
class IHubAddon : public Framework::ZefBasePlugin {
public:
    ~IHubAddon() override = default;

    void init() override = 0;
    void uninit() override = 0;
    virtual void initAfterLogin() = 0;
    virtual void notifyMainUiReady() = 0;
    virtual void animateShowMainUi(int a, int b, int c, int d, int e) = 0;
    virtual void notifyMainWindowReadyToShow() = 0;
};

}  // namespace ZefCore
