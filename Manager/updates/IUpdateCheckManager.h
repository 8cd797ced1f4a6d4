#pragma once

namespace ZefCore {

// The start-up information exchange.
class IUpdateCheckManager {
public:
    virtual ~IUpdateCheckManager() = default;
};

}  // namespace ZefCore
