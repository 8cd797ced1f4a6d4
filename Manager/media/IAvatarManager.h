#pragma once

namespace ZefCore {

// User avatars.
class IAvatarManager {
public:
    virtual ~IAvatarManager() = default;

    // (Re)loads the recommended avatar categories from their data file.
    virtual void loadRecommendedAvatarCategories() = 0;
    // Stops the avatar cache and releases its downloader.
    virtual void uninitialize() = 0;
};

}  // namespace ZefCore
