#pragma once

#include <cstdint>
#include <string>

namespace ZefCore {

// File names, local files and download addresses of numeric avatar ids. An id with bit 31 set
// is one user's own picture (its name and address carry the user id), shown over its base
// avatar (the low 24 bits) while missing; an id with bit 31 clear is a shared picture. Packed
// ids ship with the client and are never downloaded. Texts are joined with no separator added.
class AvatarIdUtil {
public:
    static constexpr uint32_t kUserAvatarBit = 0x80000000u;
    static constexpr uint32_t kBaseAvatarMask = 0x00FFFFFFu;

    // Whether the client ships the picture. The set is read from the configuration once it holds
    // a value; while the configuration has none, it is asked again at the next call. Any thread.
    static bool isPackedAvatar(unsigned avatarId);
    // Forgets the packed set, so that the next test reads the configuration again.
    static void forgetPackedAvatars();

    // "<uid>.<avatarId>.jpg".
    static std::wstring getFileName(uint32_t avatarId, uint64_t uid);
    // Packed: packed folder + "<avatarId>.jpg"; bit 31 set: cache folder + getFileName;
    // otherwise cache folder + "<avatarId>.jpg".
    static std::wstring getLocalPath(uint32_t avatarId, uint64_t uid);
    // Bit 31 set: configuration 1016, the levels of the uid ("789/456/" for 123456789), then
    // getFileName; otherwise configuration 1010, 1015, then "<avatarId & 0xFFFFFF>.jpg".
    static std::wstring getDownloadUrl(uint32_t avatarId, uint64_t uid);
};

}  // namespace ZefCore
