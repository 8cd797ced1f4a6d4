#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "host/uibase/ISkinChangeNotifier.h"

namespace ZefUtils {

// The host's skin change notifier. The user interface is outside this system, so each change is
// logged and recorded for the host's report and for tests. Any thread.
class SkinChangeNotifier : public ISkinChangeNotifier {
public:
    void notifySkinChanged(std::string path) override;

    std::vector<std::string> paths() const;
    // Called with each path after it is recorded, on the notifying thread and outside the
    // notifier's lock, so it may wait on others (tests use it to stand in for the interface).
    void setListener(std::function<void(const std::string&)> listener);

private:
    mutable std::mutex mutex_;
    std::function<void(const std::string&)> listener_;
    std::vector<std::string> paths_;
};

}  // namespace ZefUtils
