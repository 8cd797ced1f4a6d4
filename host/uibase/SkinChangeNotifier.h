#pragma once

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

private:
    mutable std::mutex mutex_;
    std::vector<std::string> paths_;
};

}  // namespace ZefUtils
