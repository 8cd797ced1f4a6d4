#pragma once

namespace ZefUtils {

// The application's version.
class IAppVersion {
public:
    virtual ~IAppVersion() = default;
};

}  // namespace ZefUtils
