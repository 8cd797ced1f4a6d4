#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Config {

class IZefConfig;

struct DataFileInstallResult {
    struct Installed {
        uint32_t id;
        uint64_t size;
        std::string path;
    };
    struct Rejected {
        std::string name;
        std::string reason;
    };
    // In the order of the file names.
    std::vector<Installed> installed;
    std::vector<Rejected> rejected;
};

// Files larger than this are not taken: no data file the servers deliver comes near it.
inline constexpr uint64_t kMaxDataFileSize = 64ull * 1024 * 1024;

// The data file id a file name stands for: decimal digits only, without sign or leading zero,
// from 100 to 999. False for any other name.
bool parseDataFileName(const std::string& name, uint32_t& id);

// Stores every regular file of `folder` whose name is a data file id as that data file, byte for
// byte; every other entry is skipped with a log line and listed in `result.rejected`. False, with
// the reason in `error`, only when the folder itself cannot be read.
bool installDataFiles(IZefConfig& config, const std::string& folder, DataFileInstallResult& result,
                      std::string* error);

}  // namespace Config
