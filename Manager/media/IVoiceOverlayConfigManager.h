#pragma once

namespace ZefCore {

// Per-application voice overlay settings.
class IVoiceOverlayConfigManager {
public:
    virtual ~IVoiceOverlayConfigManager() = default;
};

}  // namespace ZefCore
