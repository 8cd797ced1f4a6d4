#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "host/datamodel/DataFwd.h"

namespace ZefCore {

// The one service through which the client finds avatar pictures: a local file for a user's
// avatar name (a default picture while the real one is missing, whose download then starts and
// is announced by "UserAvatarUpdated"), download addresses, a channel icon, the recommended
// avatar catalogue and avatar uploads. Slots 3-11 may be called on any thread.
class IAvatarManager {
public:
    virtual ~IAvatarManager() = default;

    // Stops the cache by user and avatar id and releases its downloader.
    virtual void uninitialize() = 0;
    // (Re)loads the recommended avatar categories from their data file. Logic thread.
    virtual void loadRecommendedAvatarCategories() = 0;
    virtual std::wstring getDefaultUserAvatarPath() = 0;
    // The local file of a numeric avatar id; false while the user's own picture downloads.
    virtual bool getUserAvatarPathById(uint64_t uid, uint32_t avatarId, std::wstring& path) = 0;
    // The local file of a user's avatar (a default picture when the name is not an avatar
    // name); starts its download when it is missing.
    virtual bool getUserAvatarPath(uint64_t uid, const std::string& avatarName, std::wstring& path) = 0;
    virtual std::wstring getDefaultChannelIconPath() = 0;
    // A channel's icon; the channel icon and false when it has no picture of its own.
    virtual bool getChannelIconPath(uint64_t id, const std::string& avatarName, std::wstring& path) = 0;
    // The download address (UTF-8); empty and false for a name that names no picture of `uid`.
    virtual bool getAvatarUrl(uint64_t uid, const std::string& avatarName, std::string& url) = 0;
    // Fetches the file `fileId` into `path` for a user (kind 1) or group (kind 2).
    virtual void downloadAvatar(unsigned kind, uint64_t id, const std::string& fileId, std::wstring& path) = 0;
    // Uploads a picture as the own (kind 1) or a group's (kind 2) avatar; the result comes as
    // "MyAvatarUploadResult" / "MyGroupAvatarUploadResult".
    virtual void uploadAvatar(unsigned kind, uint64_t id, const std::wstring& imagePath,
                              const std::wstring& thumbnailPath) = 0;
    // Appends a fresh copy of every recommended category to `out`.
    virtual void getAvatarCategories(std::vector<boost::shared_ptr<Data::AvatarCategoryInfo>>& out) = 0;
};

}  // namespace ZefCore
