#include "host/platform/ZefBaseRunModeObj.h"

#include <algorithm>
#include <mutex>
#include <vector>

#include "host/framework/Checks.h"

namespace Framework {

namespace {

// Recursive: an observer may change the run mode or detach from inside its own call.
struct Observers {
    std::recursive_mutex mutex;
    std::vector<ZefBaseRunModeObj*> list;
};

Observers& observers() {
    static Observers* const o = new Observers();
    return *o;
}

}  // namespace

ZefBaseRunModeObj::ZefBaseRunModeObj() = default;

void ZefBaseRunModeObj::attachRunModeObserver() {
    Observers& o = observers();
    std::lock_guard<std::recursive_mutex> lock(o.mutex);
    if (std::find(o.list.begin(), o.list.end(), this) == o.list.end()) o.list.push_back(this);
}

ZefBaseRunModeObj::~ZefBaseRunModeObj() {
    bool attached = false;
    {
        Observers& o = observers();
        std::lock_guard<std::recursive_mutex> lock(o.mutex);
        attached = std::find(o.list.begin(), o.list.end(), this) != o.list.end();
    }
    if (attached) reportNotDetached("Framework::ZefBaseRunModeObj");
    detachRunModeObserver();
}

void ZefBaseRunModeObj::onRunModeChanged(uint32_t, uint32_t) {}

void ZefBaseRunModeObj::detachRunModeObserver() {
    Observers& o = observers();
    std::lock_guard<std::recursive_mutex> lock(o.mutex);
    o.list.erase(std::remove(o.list.begin(), o.list.end(), this), o.list.end());
}

void ZefBaseRunModeObj::notifyRunModeChanged(uint32_t oldMode, uint32_t newMode) {
    Observers& o = observers();
    // Held for the whole delivery, so detaching waits for a call in progress.
    std::lock_guard<std::recursive_mutex> lock(o.mutex);
    const std::vector<ZefBaseRunModeObj*> snapshot = o.list;
    for (ZefBaseRunModeObj* obj : snapshot) {
        // Skip observers that detached during this delivery.
        if (std::find(o.list.begin(), o.list.end(), obj) == o.list.end()) continue;
        obj->onRunModeChanged(oldMode, newMode);
    }
}

}  // namespace Framework
