#pragma once

namespace ZefCore {

// Notification sounds.
class ISoundManager {
public:
    virtual ~ISoundManager() = default;
};

}  // namespace ZefCore
