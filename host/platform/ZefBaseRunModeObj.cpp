#include "host/platform/ZefBaseRunModeObj.h"

#include "host/platform/ObserverList.h"

namespace Framework {

namespace {

ObserverList<ZefBaseRunModeObj>& observers() {
    static auto* const o = new ObserverList<ZefBaseRunModeObj>();
    return *o;
}

}  // namespace

ZefBaseRunModeObj::ZefBaseRunModeObj() = default;

ZefBaseRunModeObj::~ZefBaseRunModeObj() { detachRunModeObserver(); }

void ZefBaseRunModeObj::onRunModeChanged(uint32_t, uint32_t) {}

void ZefBaseRunModeObj::attachRunModeObserver() { observers().attach(this); }

void ZefBaseRunModeObj::detachRunModeObserver() { observers().detach(this); }

void ZefBaseRunModeObj::notifyRunModeChanged(uint32_t oldMode, uint32_t newMode) {
    observers().notify([&](ZefBaseRunModeObj* obj) { obj->onRunModeChanged(oldMode, newMode); });
}

}  // namespace Framework
