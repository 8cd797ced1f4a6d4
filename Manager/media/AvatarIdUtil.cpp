/*
 * Turns an avatar id and a user id into a file name, a local path or a download address. The local
 * path depends first on the set of packed ids, which is read from the configuration on demand and
 * kept in g_packed under its mutex; bit 31 decides the rest.
 */
#include "Manager/media/AvatarIdUtil.h"

#include <mutex>
#include <set>
#include <vector>

#include "host/basekit/Logger.h"
#include "host/basekit/StringUtil.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "host/filesystem/ZefPathHelper.h"
#include "runtime/ObjectGetters.h"

namespace ZefCore {

namespace {

std::mutex g_packedMutex;
std::set<unsigned> g_packed;

// Accepts a null config, so callers need not test for one; the text then stays empty.
std::wstring configText(const std::shared_ptr<Config::IZefConfig>& config, uint32_t id) {
    std::string text;
    if (config) config->getString(id, text);
    return ZefUtils::Utf8ToWide(text);
}

}  // namespace

bool AvatarIdUtil::isPackedAvatar(unsigned avatarId) {
    {
        std::lock_guard<std::mutex> lock(g_packedMutex);
        // An empty set doubles as the mark for "not read yet", so there is no separate flag.
        if (!g_packed.empty()) return g_packed.count(avatarId) != 0;
    }
    // Read outside the lock; two first callers may both read, which fills the set alike.
    std::shared_ptr<Config::IZefConfig> config = getConfig();
    if (!config) {
        ZEF_VERIFY("Failed to get config");
        return false;
    }
    std::vector<int32_t> ids;
    if (!config->getIntList(Config::Ids::kPackedAvatarIds, ids)) return false;
    std::lock_guard<std::mutex> lock(g_packedMutex);
    // The configuration lists signed numbers, so an id with bit 31 set appears there as a negative
    // one; the cast restores it.
    for (int32_t id : ids) g_packed.insert(static_cast<unsigned>(id));
    return g_packed.count(avatarId) != 0;
}

void AvatarIdUtil::forgetPackedAvatars() {
    std::lock_guard<std::mutex> lock(g_packedMutex);
    g_packed.clear();
}

std::wstring AvatarIdUtil::getFileName(uint32_t avatarId, uint64_t uid) {
    return std::to_wstring(uid) + L"." + std::to_wstring(avatarId) + L".jpg";
}

std::wstring AvatarIdUtil::getLocalPath(uint32_t avatarId, uint64_t uid) {
    // Tested before bit 31, so a packed id uses the packed folder whatever its bits.
    if (isPackedAvatar(avatarId)) {
        return ZefFile::ZefPathHelper::getPackedAvatarFolder() + std::to_wstring(avatarId) + L".jpg";
    }
    if (avatarId & kUserAvatarBit) return ZefFile::ZefPathHelper::getAvatarCacheFolder() + getFileName(avatarId, uid);
    return ZefFile::ZefPathHelper::getAvatarCacheFolder() + std::to_wstring(avatarId) + L".jpg";
}

std::wstring AvatarIdUtil::getDownloadUrl(uint32_t avatarId, uint64_t uid) {
    std::shared_ptr<Config::IZefConfig> config = getConfig();
    if (avatarId & kUserAvatarBit) {
        std::wstring url = configText(config, Config::Ids::kUserAvatarUrlBase);
        // Takes groups of three digits from the right and leaves out the leading one. Groups are
        // not padded: 1002003 gives "3/2/", and a uid below 1000 gives no level.
        for (uint64_t n = uid; n >= 1000; n /= 1000) url += std::to_wstring(n % 1000) + L"/";
        return url + getFileName(avatarId, uid);
    }
    // The mask applies to the address only: id 0x01000005 is fetched as "5.jpg" but stored locally
    // as "16777221.jpg".
    return configText(config, Config::Ids::kSharedAvatarUrlBase) + configText(config, Config::Ids::kSharedAvatarUrlPath) +
           std::to_wstring(avatarId & kBaseAvatarMask) + L".jpg";
}

}  // namespace ZefCore
