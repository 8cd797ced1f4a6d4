#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace Data {

// One file of the installed client: its id, its version and its name. A plain value.
class FileVersionInfo {
public:
    FileVersionInfo() = default;
    FileVersionInfo(uint32_t fileId_, uint32_t version_, std::string name_)
        : fileId(fileId_), version(version_), name(std::move(name_)) {}

    uint32_t fileId = 0;
    uint32_t version = 0;
    std::string name;
};

}  // namespace Data
