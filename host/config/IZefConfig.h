#pragma once

namespace Config {

// The host's configuration store: typed values under numeric ids.
class IZefConfig {
public:
    virtual ~IZefConfig() = default;
};

}  // namespace Config
