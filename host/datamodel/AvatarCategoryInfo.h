#pragma once

#include <string>
#include <vector>

namespace Data {

// One category of the recommended avatar catalogue as handed out: its id, its display name in
// the client's language and the ids of its avatars in the catalogue's order. A plain value.
class AvatarCategoryInfo {
public:
    AvatarCategoryInfo() = default;
    AvatarCategoryInfo(std::string id_, std::string name_, std::vector<std::string> avatarIds_)
        : id(std::move(id_)), name(std::move(name_)), avatarIds(std::move(avatarIds_)) {}

    std::string id;
    std::string name;
    std::vector<std::string> avatarIds;
};

}  // namespace Data
