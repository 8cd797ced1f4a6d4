#pragma once

namespace ZefCore {

// Usage statistics.
class IStatsManager {
public:
    virtual ~IStatsManager() = default;
};

}  // namespace ZefCore
