#pragma once

#include <cstdint>
#include <string>

namespace Data {

// One login of this machine: who signs in, with what, with which choices, and what the login
// exchange learnt on the way. A plain value; holders share it between threads only as a fresh
// copy. Overwriting or destroying it wipes the credential and the derived key.
class LoginInfo {
public:
    // Option flags.
    static constexpr uint32_t kOptionRememberPassword = 0x1;
    static constexpr uint32_t kOptionAutoLoginOff = 0x2;
    static constexpr uint32_t kOptionRememberOnAnyPC = 0x4;
    static constexpr uint32_t kOptionAutoLoginOnAnyPC = 0x8;
    // The presence status a login signs in with unless told otherwise.
    static constexpr uint32_t kDefaultStatus = 0x220A;

    LoginInfo() = default;
    // A login with a stored credential (login type 1, both login parameters 0). The token id is
    // taken only when it is not 0 and the captcha answer only when it is not empty.
    LoginInfo(const std::string& account, const std::string& credential, uint32_t loginMode, uint32_t status,
              uint64_t tokenId, const std::string& captchaAnswer);
    LoginInfo(const LoginInfo&) = default;
    LoginInfo(LoginInfo&&) = default;
    // Both wipe the credential and derived key they replace.
    LoginInfo& operator=(const LoginInfo& other);
    LoginInfo& operator=(LoginInfo&& other);
    ~LoginInfo();

    // 0: the credential is the typed password; 1: it is a stored credential (login token text).
    uint32_t loginType = 0;
    uint32_t loginParam1 = 1;
    uint32_t loginParam2 = 0;
    uint64_t tokenId = 0;
    uint64_t uid = 0;
    std::string account;
    std::string credential;
    // The 32-byte key the login exchange derives; never stored.
    std::string derivedKey;
    // Server time, seconds, at which the login completed.
    uint64_t loginTime = 0;
    // Seconds since 1970-01-01 UTC at which the stored token stops being usable; 0: unknown.
    int64_t tokenExpiry = 0;
    uint32_t options = 0;
    std::string avatarName;
    uint32_t loginMode = 0;
    uint32_t status = kDefaultStatus;
    std::string captchaKey;
    std::string captchaAnswer;
};

}  // namespace Data
