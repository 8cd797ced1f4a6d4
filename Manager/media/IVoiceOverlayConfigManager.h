#pragma once

namespace ZefCore {

// Per-application voice overlay settings.
class IVoiceOverlayConfigManager {
public:
    virtual ~IVoiceOverlayConfigManager() = default;

    // Reads the voice overlay list data file.
    virtual bool initFromFile() = 0;
    // Lays the stored records over the file's.
    virtual bool initFromDatabase() = 0;
};

}  // namespace ZefCore
