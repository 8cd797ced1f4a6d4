#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace Data {

// One tag: the id the server assigned, its name (UTF-8) and its buddy count as last counted.
// A plain value.
class TagInfo {
public:
    TagInfo() = default;
    TagInfo(uint64_t id_, std::string name_, uint32_t buddyCount_)
        : id(id_), name(std::move(name_)), buddyCount(buddyCount_) {}

    uint64_t id = 0;
    std::string name;
    uint32_t buddyCount = 0;
};

}  // namespace Data
