#pragma once

namespace ZefCore {

// User avatars.
class IAvatarManager {
public:
    virtual ~IAvatarManager() = default;
};

}  // namespace ZefCore
