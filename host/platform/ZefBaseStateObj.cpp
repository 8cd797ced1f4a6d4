/*
 * Keeps one process-wide list of application-state observers and passes each change to it.
 * Attaching, detaching and delivery all go through that list, so they share its lock.
 */
#include "host/platform/ZefBaseStateObj.h"

#include "host/platform/ObserverList.h"

#include "host/framework/Checks.h"

namespace Framework {

namespace {

ObserverList<ZefBaseStateObj>& observers() {
    // Allocated once and never deleted, so an observer destroyed late in process exit can still
    // detach.
    static auto* const o = new ObserverList<ZefBaseStateObj>();
    return *o;
}

}  // namespace

ZefBaseStateObj::ZefBaseStateObj() = default;

// As for run-mode observers: the owner detaches first in its own destructor.
ZefBaseStateObj::~ZefBaseStateObj() {
    if (observers().contains(this)) reportNotDetached("Framework::ZefBaseStateObj");
    detachStateObserver();
}

void ZefBaseStateObj::onAppStateChanged(Zef::AppState, Zef::AppState) {}

void ZefBaseStateObj::attachStateObserver() { observers().attach(this); }

void ZefBaseStateObj::detachStateObserver() { observers().detach(this); }

void ZefBaseStateObj::notifyAppStateChanged(Zef::AppState oldState, Zef::AppState newState) {
    observers().notify([&](ZefBaseStateObj* obj) { obj->onAppStateChanged(oldState, newState); });
}

}  // namespace Framework
