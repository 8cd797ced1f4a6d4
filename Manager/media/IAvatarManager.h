#pragma once

#include <cstdint>
#include <string>

namespace ZefCore {

// User avatars.
class IAvatarManager {
public:
    virtual ~IAvatarManager() = default;

    // (Re)loads the recommended avatar categories from their data file.
    virtual void loadRecommendedAvatarCategories() = 0;
    // Stops the avatar cache and releases its downloader.
    virtual void uninitialize() = 0;
    // The local file of a user's avatar (or the default avatar's) in `path`.
    virtual bool getUserAvatarPath(uint64_t uid, const std::string& avatarName, std::wstring& path) = 0;
};

}  // namespace ZefCore
