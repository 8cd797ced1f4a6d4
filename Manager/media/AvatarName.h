#pragma once

#include <cstdint>
#include <string>

#include "host/cipherkit/CryptUtil.h"

namespace ZefCore {

// The 32-byte avatar name that user records carry. An old-style name has bytes 12-31 all zero
// and carries a user id (bytes 0-7) and an avatar id (bytes 8-11), both most significant byte
// first; any other 32-byte name only names a picture. A value of another length is no avatar
// name: the user has no avatar of their own.
namespace AvatarName {

constexpr size_t kLength = 32;

inline bool isAvatarName(const std::string& name) { return name.size() == kLength; }

inline bool isOldStyle(const std::string& name) {
    if (name.size() != kLength) return false;
    for (size_t i = 12; i < kLength; ++i) {
        if (name[i] != '\0') return false;
    }
    return true;
}

// Big-endian number in bytes [offset, offset + count); 0 when the name is too short.
inline uint64_t readBigEndian(const std::string& name, size_t offset, size_t count) {
    if (name.size() < offset + count) return 0;
    uint64_t value = 0;
    for (size_t i = 0; i < count; ++i) value = (value << 8) | static_cast<unsigned char>(name[offset + i]);
    return value;
}

inline uint64_t embeddedUid(const std::string& name) { return readBigEndian(name, 0, 8); }
inline uint32_t embeddedAvatarId(const std::string& name) {
    return static_cast<uint32_t>(readBigEndian(name, 8, 4));
}

// Upper-case hex text of every byte: the file name, file id and address end of a new-style name.
inline std::string hexName(const std::string& name) { return CryptUtil::HexEncode(name, true); }

}  // namespace AvatarName
}  // namespace ZefCore
