#pragma once

#include <cstdint>
#include <string>

namespace ZefUtils {

// The application's version, as the host was started with it.
class IAppVersion {
public:
    virtual ~IAppVersion() = default;
    // The running client's version number.
    virtual uint32_t getVersion() = 0;
    // The same version as text for people and servers that want it written out.
    virtual std::wstring getVersionText() = 0;
    // How this client was installed; picks which installer path the updater uses (1 selects one
    // configured path, any other value the other).
    virtual uint32_t getVersionMode() = 0;
};

}  // namespace ZefUtils
