#pragma once

namespace ZefCore {

// The region list.
class IRegionManager {
public:
    virtual ~IRegionManager() = default;
};

}  // namespace ZefCore
