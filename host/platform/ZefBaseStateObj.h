#pragma once

#include "host/platform/ZefAppState.h"

namespace Framework {

// Base of objects that follow the application state. Every attached observer hears each change,
// on the thread that made it, with the old state first and the new state second.
//
// Changes come from other threads, so a derived class attaches as the last step of its
// constructor (attachStateObserver()) and detaches at the top of its destructor
// (detachStateObserver()): no call reaches it half-built or half-destroyed. Detaching waits for
// a call in progress on another thread.
class ZefBaseStateObj {
public:
    ZefBaseStateObj();
    virtual ~ZefBaseStateObj();
    ZefBaseStateObj(const ZefBaseStateObj&) = delete;
    ZefBaseStateObj& operator=(const ZefBaseStateObj&) = delete;

    virtual void onAppStateChanged(Zef::AppState oldState, Zef::AppState newState);

    // Tells every live observer of a change (the platform calls it).
    static void notifyAppStateChanged(Zef::AppState oldState, Zef::AppState newState);

protected:
    void attachStateObserver();
    void detachStateObserver();
};

}  // namespace Framework
