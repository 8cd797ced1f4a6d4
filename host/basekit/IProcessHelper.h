#pragma once

// Starts and watches processes on behalf of the modules.
class IProcessHelper {
public:
    virtual ~IProcessHelper() = default;
};
