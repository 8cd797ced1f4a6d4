#pragma once

namespace Framework {

// The host's platform object: connection state, run mode, module loading, quit.
class IZefPlatform {
public:
    virtual ~IZefPlatform() = default;
};

}  // namespace Framework
