#include "host/platform/ZefBaseRunModeObj.h"

#include "host/platform/ObserverList.h"

#include "host/framework/Checks.h"

namespace Framework {

namespace {

ObserverList<ZefBaseRunModeObj>& observers() {
    static auto* const o = new ObserverList<ZefBaseRunModeObj>();
    return *o;
}

}  // namespace

ZefBaseRunModeObj::ZefBaseRunModeObj() = default;

// An owner detaches first in its own destructor; reaching here still attached means a
// notification could have reached a half-destroyed object.
ZefBaseRunModeObj::~ZefBaseRunModeObj() {
    if (observers().contains(this)) reportNotDetached("Framework::ZefBaseRunModeObj");
    detachRunModeObserver();
}

void ZefBaseRunModeObj::onRunModeChanged(uint32_t, uint32_t) {}

void ZefBaseRunModeObj::attachRunModeObserver() { observers().attach(this); }

void ZefBaseRunModeObj::detachRunModeObserver() { observers().detach(this); }

void ZefBaseRunModeObj::notifyRunModeChanged(uint32_t oldMode, uint32_t newMode) {
    observers().notify([&](ZefBaseRunModeObj* obj) { obj->onRunModeChanged(oldMode, newMode); });
}

}  // namespace Framework
