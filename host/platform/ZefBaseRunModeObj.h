#pragma once

#include <cstdint>

namespace Framework {

// Base of objects that follow the host's run mode. Every attached observer hears each change,
// on the thread that made it, with the old mode first and the new mode second.
//
// Changes come from other threads, so a derived class attaches as the last step of its
// constructor (attachRunModeObserver()) and detaches at the top of its destructor
// (detachRunModeObserver()): no call reaches it half-built or half-destroyed. Detaching waits
// for a call in progress on another thread.
class ZefBaseRunModeObj {
public:
    ZefBaseRunModeObj();
    virtual ~ZefBaseRunModeObj();
    ZefBaseRunModeObj(const ZefBaseRunModeObj&) = delete;
    ZefBaseRunModeObj& operator=(const ZefBaseRunModeObj&) = delete;

    virtual void onRunModeChanged(uint32_t oldMode, uint32_t newMode);

    // Tells every live observer of a change (the platform calls it).
    static void notifyRunModeChanged(uint32_t oldMode, uint32_t newMode);

protected:
    void attachRunModeObserver();
    void detachRunModeObserver();
};

}  // namespace Framework
