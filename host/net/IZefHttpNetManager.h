#pragma once

namespace Net {

// The host's HTTP manager.
class IZefHttpNetManager {
public:
    virtual ~IZefHttpNetManager() = default;
};

}  // namespace Net
