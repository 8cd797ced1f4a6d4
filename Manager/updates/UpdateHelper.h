#pragma once

#include <string>

namespace ZefUpdate {

// Where the downloaded client installer is kept: the configured path for the running client's
// version mode (mode 1 has a path of its own). Empty when none is configured.
std::wstring getInstallerPath();

}  // namespace ZefUpdate
