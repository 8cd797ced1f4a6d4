#pragma once

#include <cstddef>
#include <cstdint>

// Records of the host's file-transfer library that callers fill and hand over.
namespace FileSender {

// The block that names the signed-in user and this client to the file server. Texts are
// zero-terminated and zero-padded. Packed to 4 so the block keeps its 4108-byte layout.
#pragma pack(push, 4)
struct UserInfo {
    uint64_t userID;
    char userToken[1024];
    char fixedText1[1024];
    uint32_t fixedValue;
    char appVersion[1024];
    char fixedText2[1024];
};
#pragma pack(pop)

static_assert(sizeof(UserInfo) == 4108, "user block size");
static_assert(offsetof(UserInfo, userID) == 0, "userID offset");
static_assert(offsetof(UserInfo, userToken) == 8, "userToken offset");
static_assert(offsetof(UserInfo, fixedText1) == 1032, "fixedText1 offset");
static_assert(offsetof(UserInfo, fixedValue) == 2056, "fixedValue offset");
static_assert(offsetof(UserInfo, appVersion) == 2060, "appVersion offset");
static_assert(offsetof(UserInfo, fixedText2) == 3084, "fixedText2 offset");

// Overwrites the token field (in a way the compiler keeps), so that a copy of the block that
// is done with, or that is to go to a transfer sending no credentials, holds no token.
void clearToken(UserInfo& user);

// Where an uploaded file comes from; sent as the "source" field.
enum From : int {
    FromUnknown = 0,
    FromAvatar = 3,
};

// What an uploaded file is; sent as the "type" field.
enum Type : int {
    TypeUnknown = 0,
    TypeImage = 1,
};

}  // namespace FileSender
