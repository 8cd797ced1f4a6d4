#pragma once

#include <cstdint>
#include <string>

#include "host/platform/ZefAppState.h"

namespace Framework {

// Run-mode flags of the host.
enum RunModeFlags : uint32_t {
    kRunModeNormal = 0x1,
    // The user is away from the machine; the presence status follows it automatically.
    kRunModeAway = 0x2,
    kRunModeDisconnected = 0x4,
    kRunModeSilent = 0x8,
};

// The host's platform object: connection state, run mode, plug-in loading and quit.
class IZefPlatform {
public:
    virtual ~IZefPlatform() = default;

    // 0 not connected, 1 connecting, 2 connected and signing in, 3 signed in. 2 and 3 count as
    // online; 3 means the session may sign in again after a loss.
    virtual uint32_t getConnectionState() = 0;
    virtual uint32_t getRunMode() = 0;
    // Whether the plug-in object of a registry key is alive.
    virtual bool isPluginLoaded(const std::wstring& key) = 0;
    // Gets or creates the plug-in object of a key and keeps it while the platform lives.
    virtual bool loadPlugin(const std::wstring& key) = 0;
    // The server ended the session; a quit follows.
    virtual void notifySessionKicked() = 0;
    // Asks the host to end the application.
    virtual void quit(int mode, int second, int third, const std::wstring& extra) = 0;

    // Host side: state changes. A run-mode change is announced to every run-mode observer.
    virtual void setConnectionState(uint32_t state) = 0;
    virtual void setRunMode(uint32_t mode) = 0;

    // The application state (Zef::AppState). A change is announced to every state observer, on
    // the thread that made it, before the setter returns; setting the current state again
    // announces nothing.
    virtual Zef::AppState getAppState() = 0;
    virtual void setAppState(Zef::AppState state) = 0;
};

}  // namespace Framework
