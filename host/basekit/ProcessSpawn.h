#pragma once

#include "host/basekit/IProcessHelper.h"

// The host's process starter (posix_spawn).
class ProcessSpawner : public IProcessHelper {
public:
    bool createProcess(const std::string& path, const std::vector<std::string>& args, pid_t* pid) override;
};
