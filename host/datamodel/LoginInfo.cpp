#include "host/datamodel/LoginInfo.h"

#include <utility>

#include "host/cipherkit/CryptUtil.h"

namespace Data {

LoginInfo::LoginInfo(const std::string& account_, const std::string& credential_, uint32_t loginMode_,
                     uint32_t status_, uint64_t tokenId_, const std::string& captchaAnswer_)
    : loginType(1), loginParam1(0), loginParam2(0), account(account_), credential(credential_),
      loginMode(loginMode_), status(status_) {
    if (tokenId_ != 0) tokenId = tokenId_;
    if (!captchaAnswer_.empty()) captchaAnswer = captchaAnswer_;
}

LoginInfo& LoginInfo::operator=(const LoginInfo& other) {
    if (this == &other) return *this;
    loginType = other.loginType;
    loginParam1 = other.loginParam1;
    loginParam2 = other.loginParam2;
    tokenId = other.tokenId;
    uid = other.uid;
    account = other.account;
    // A shorter secret would leave the old one's tail in the buffer it reuses.
    CryptUtil::SecureAssign(credential, other.credential);
    CryptUtil::SecureAssign(derivedKey, other.derivedKey);
    loginTime = other.loginTime;
    tokenExpiry = other.tokenExpiry;
    options = other.options;
    avatarName = other.avatarName;
    loginMode = other.loginMode;
    status = other.status;
    captchaKey = other.captchaKey;
    captchaAnswer = other.captchaAnswer;
    return *this;
}

LoginInfo& LoginInfo::operator=(LoginInfo&& other) {
    if (this == &other) return *this;
    loginType = other.loginType;
    loginParam1 = other.loginParam1;
    loginParam2 = other.loginParam2;
    tokenId = other.tokenId;
    uid = other.uid;
    account = std::move(other.account);
    // The secrets' old buffers are wiped, not handed to the allocator or to `other`.
    CryptUtil::SecureAssign(credential, std::move(other.credential));
    CryptUtil::SecureAssign(derivedKey, std::move(other.derivedKey));
    loginTime = other.loginTime;
    tokenExpiry = other.tokenExpiry;
    options = other.options;
    avatarName = std::move(other.avatarName);
    loginMode = other.loginMode;
    status = other.status;
    captchaKey = std::move(other.captchaKey);
    captchaAnswer = std::move(other.captchaAnswer);
    return *this;
}

LoginInfo::~LoginInfo() {
    CryptUtil::SecureWipe(credential);
    CryptUtil::SecureWipe(derivedKey);
}

}  // namespace Data
