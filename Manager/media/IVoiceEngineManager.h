#pragma once

namespace ZefCore {

// Control of the voice engine.
class IVoiceEngineManager {
public:
    virtual ~IVoiceEngineManager() = default;

    // Reads the voice settings and prepares the engine; moves to the logic thread itself.
    virtual void initialize() = 0;
    // Switches the automatic capture gain on or off; moves to the logic thread itself.
    virtual void setAutoAdjustCaptureVolume(bool on) = 0;
};

}  // namespace ZefCore
