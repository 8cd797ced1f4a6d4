/*
 * Answers requests for avatar paths and addresses by choosing the helper that fits the form of the
 * avatar name, and fills in default pictures where there is none to show. Old-style names carry a
 * numeric id and go to oldAvatars_; other valid names go to newAvatars_. It also loads the avatar
 * catalogue, and loads it again when a download of its data file is signalled.
 */
#include "Manager/media/AvatarManager.h"

#include "Manager/media/AvatarName.h"
#include "host/basekit/Logger.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "host/filesystem/ZefPathHelper.h"
#include "host/framework/SignalManager2.h"
#include "runtime/ObjectGetters.h"
#include "runtime/signal/NamedSignals.h"
#include "runtime/task/TrackedTask.h"

namespace ZefCore {

AvatarManager::AvatarManager()
    : defaultUserAvatarPath_(ZefFile::ZefPathHelper::getDefaultUserAvatar()),
      channelIconPath_(kChannelIconPath),
      connections_(std::make_shared<nsNamedSigslot::ObjectContainer<nsNamedSigslot::ObjectBase>>()) {
    auto signals = SingletonT<Framework::SignalManager2>::getInstance();
    connections_->add(signals->connect<void(unsigned int, unsigned int)>(
        NamedSignals::kFileDownloaded, [this](unsigned int fileId, unsigned int other) { onDataFileDownloaded(fileId, other); },
        "AvatarManager::onDataFileDownloaded"));
}

AvatarManager::~AvatarManager() {
    // The slot captures this and can queue tasks through callbacks_, so it is disconnected first;
    // in the other order, a signal could queue a task after cancelAll.
    connections_.reset();
    callbacks_.cancelAll();
}

void AvatarManager::uninitialize() { oldAvatars_.uninitialize(); }

// Call it on the logic thread, which the catalogue's load asserts.
void AvatarManager::loadRecommendedAvatarCategories() {
    std::shared_ptr<Config::IZefConfig> config = getConfig();
    if (!config) {
        ZEF_VERIFY("Failed to get config");
        return;
    }
    const std::string data = config->getDataFile(Config::Ids::kAvatarCatalogueFile);
    // Empty data is skipped, so the categories already held stay.
    if (!data.empty()) catalogue_.load(data);
}

std::wstring AvatarManager::getDefaultUserAvatarPath() { return defaultUserAvatarPath_; }

std::wstring AvatarManager::getDefaultChannelIconPath() { return channelIconPath_; }

// The result is the one oldAvatars_ gives and does not tell whether the default was filled in. The
// path is cleared first so that a value left by the caller cannot pass for an answer.
bool AvatarManager::getUserAvatarPathById(uint64_t uid, uint32_t avatarId, std::wstring& path) {
    path.clear();
    const bool result = oldAvatars_.getAvatar(uid, avatarId, path);
    if (path.empty()) path = defaultUserAvatarPath_;
    return result;
}

bool AvatarManager::getUserAvatarPath(uint64_t uid, const std::string& avatarName, std::wstring& path) {
    // The default counts as a full answer here, hence true. A caller that must tell it from a real
    // picture has to compare the path, as getChannelIconPath does.
    if (!AvatarName::isAvatarName(avatarName)) {
        path = defaultUserAvatarPath_;
        return true;
    }
    if (AvatarName::isOldStyle(avatarName)) {
        const uint64_t embedded = AvatarName::embeddedUid(avatarName);
        // A name made for user 7 but asked for user 9 gets the default; an embedded uid of 0 fits
        // any user.
        if (embedded != 0 && embedded != uid) {
            path = defaultUserAvatarPath_;
            return true;
        }
        // The caller's uid, not the embedded one (which may be 0).
        return getUserAvatarPathById(uid, AvatarName::embeddedAvatarId(avatarName), path);
    }
    const bool result = newAvatars_.getUserAvatarPath(uid, avatarName, path);
    // On failure the default replaces whatever newAvatars_ left in the path.
    if (!result) path = defaultUserAvatarPath_;
    return result;
}

bool AvatarManager::getChannelIconPath(uint64_t id, const std::string& avatarName, std::wstring& path) {
    // Both tests are needed, since getUserAvatarPath also returns true with the user default. The
    // id takes the place of the uid, so an old-style name embedding a different nonzero id ends
    // with the channel icon too.
    if (getUserAvatarPath(id, avatarName, path) && path != defaultUserAvatarPath_) return true;
    path = channelIconPath_;
    return false;
}

// Makes the same checks as getUserAvatarPath, but there is no default address, so an invalid name
// or another user's name gives false and an empty url.
bool AvatarManager::getAvatarUrl(uint64_t uid, const std::string& avatarName, std::string& url) {
    if (!AvatarName::isAvatarName(avatarName)) {
        url.clear();
        return false;
    }
    if (AvatarName::isOldStyle(avatarName)) {
        const uint64_t embedded = AvatarName::embeddedUid(avatarName);
        if (embedded != 0 && embedded != uid) {
            url.clear();
            return false;
        }
        return oldAvatars_.getAvatarUrlUtf8(uid, AvatarName::embeddedAvatarId(avatarName), url);
    }
    return newAvatars_.getAvatarUrl(uid, avatarName, url);
}

void AvatarManager::downloadAvatar(unsigned kind, uint64_t id, const std::string& fileId, std::wstring& path) {
    newAvatars_.start(kind, id, fileId, path);
}

void AvatarManager::uploadAvatar(unsigned kind, uint64_t id, const std::wstring& imagePath,
                                 const std::wstring& thumbnailPath) {
    upload_.uploadAvatar(kind, id, imagePath, thumbnailPath);
}

void AvatarManager::getAvatarCategories(std::vector<boost::shared_ptr<Data::AvatarCategoryInfo>>& out) {
    catalogue_.getAvatarCategories(out);
}

void AvatarManager::onDataFileDownloaded(unsigned fileId, unsigned unused) {
    // Off the logic thread, the call is queued through callbacks_ and this method runs again
    // there; the reload below depends on that thread.
    if (Framework::moveToLogicThread(callbacks_, this, &AvatarManager::onDataFileDownloaded, fileId, unused)) return;
    // The signal carries the id of whichever data file arrived, so the others are ignored.
    if (fileId == Config::Ids::kAvatarCatalogueFile) loadRecommendedAvatarCategories();
}

}  // namespace ZefCore
