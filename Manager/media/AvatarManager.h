#pragma once

#include <memory>
#include <string>

#include "Manager/media/AvatarCatalogue.h"
#include "Manager/media/AvatarUploadManager.h"
#include "Manager/media/IAvatarManager.h"
#include "Manager/media/NewAvatarManager.h"
#include "Manager/media/OldAvatarManager.h"
#include "host/framework/NamedSigslot.h"
#include "runtime/task/CallbackHolder.h"

namespace ZefCore {

// Finds avatar pictures: dispatches an avatar name to the cache by name (new-style names) or
// the cache by user and avatar id (old-style ones), puts the default picture in place of a
// missing one, and holds the recommended avatar catalogue and the avatar upload. It has no lock
// of its own: the caches, the catalogue and the upload guard their own state. Reloads the
// catalogue on the logic thread whenever "FileDownloaded" reports its data file. Registry
// object, deleted through its interface.
class AvatarManager : public IAvatarManager {
public:
    // A resource of the user interface, which shows it; never opened here.
    static constexpr const wchar_t* kChannelIconPath = L":/Im/images/res/avatar/defaultChannel.png";

    AvatarManager();
    ~AvatarManager() override;
    AvatarManager(const AvatarManager&) = delete;
    AvatarManager& operator=(const AvatarManager&) = delete;

    void uninitialize() override;
    void loadRecommendedAvatarCategories() override;
    std::wstring getDefaultUserAvatarPath() override;
    bool getUserAvatarPathById(uint64_t uid, uint32_t avatarId, std::wstring& path) override;
    bool getUserAvatarPath(uint64_t uid, const std::string& avatarName, std::wstring& path) override;
    std::wstring getDefaultChannelIconPath() override;
    bool getChannelIconPath(uint64_t id, const std::string& avatarName, std::wstring& path) override;
    bool getAvatarUrl(uint64_t uid, const std::string& avatarName, std::string& url) override;
    void downloadAvatar(unsigned kind, uint64_t id, const std::string& fileId, std::wstring& path) override;
    void uploadAvatar(unsigned kind, uint64_t id, const std::wstring& imagePath,
                      const std::wstring& thumbnailPath) override;
    void getAvatarCategories(std::vector<boost::shared_ptr<Data::AvatarCategoryInfo>>& out) override;

    // "FileDownloaded": reloads the catalogue when its data file (103) came.
    void onDataFileDownloaded(unsigned fileId, unsigned unused);

private:
    const std::wstring defaultUserAvatarPath_;
    const std::wstring channelIconPath_;
    NewAvatarManager newAvatars_;
    OldAvatarManager oldAvatars_;
    AvatarCatalogue catalogue_;
    AvatarUploadManager upload_;
    std::shared_ptr<nsNamedSigslot::ObjectContainer<nsNamedSigslot::ObjectBase>> connections_;
    Framework::CallbackHolder callbacks_;
};

}  // namespace ZefCore
