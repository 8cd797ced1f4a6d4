#pragma once

#include <cstdint>
#include <string>

#include "host/basekit/IAppVersion.h"

namespace ZefUtils {

// The host's application-version object: fixed values given at start.
class AppVersion : public IAppVersion {
public:
    // An empty text reads as the number written in decimal.
    AppVersion(uint32_t version, std::wstring text, uint32_t mode);

    uint32_t getVersion() override { return version_; }
    std::wstring getVersionText() override { return text_; }
    uint32_t getVersionMode() override { return mode_; }

private:
    const uint32_t version_;
    const std::wstring text_;
    const uint32_t mode_;
};

}  // namespace ZefUtils
