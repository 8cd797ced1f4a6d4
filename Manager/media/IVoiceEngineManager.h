#pragma once

namespace ZefCore {

// Control of the voice engine.
class IVoiceEngineManager {
public:
    virtual ~IVoiceEngineManager() = default;
};

}  // namespace ZefCore
