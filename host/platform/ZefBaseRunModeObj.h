#pragma once

#include <cstdint>

namespace Framework {

// Base of objects that follow the host's run mode. Every live observer hears each change,
// on the thread that made it, with the old mode first and the new mode second.
//
// An observer is reached from another thread until it detaches: a derived class calls
// detachRunModeObserver() at the top of its destructor, so no call reaches it half-destroyed.
// Detaching waits for a call in progress on another thread.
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
    void detachRunModeObserver();
};

}  // namespace Framework
