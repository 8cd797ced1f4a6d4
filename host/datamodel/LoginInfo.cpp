#include "host/datamodel/LoginInfo.h"

#include <utility>

#include "host/cipherkit/CryptUtil.h"

namespace Data {

namespace {

// Member by member from a record that is copied or moved from. The secrets' old buffers are
// wiped first: a shorter value would leave the old one's tail in a buffer it reuses.
template <class Source>
void assignMembers(LoginInfo& to, Source&& from) {
    to.loginType = from.loginType;
    to.loginParam1 = from.loginParam1;
    to.loginParam2 = from.loginParam2;
    to.tokenId = from.tokenId;
    to.uid = from.uid;
    to.account = std::forward<Source>(from).account;
    CryptUtil::SecureAssign(to.credential, std::forward<Source>(from).credential);
    CryptUtil::SecureAssign(to.derivedKey, std::forward<Source>(from).derivedKey);
    to.loginTime = from.loginTime;
    to.tokenExpiry = from.tokenExpiry;
    to.options = from.options;
    to.avatarName = std::forward<Source>(from).avatarName;
    to.loginMode = from.loginMode;
    to.status = from.status;
    to.captchaKey = std::forward<Source>(from).captchaKey;
    to.captchaAnswer = std::forward<Source>(from).captchaAnswer;
}

}  // namespace

LoginInfo::LoginInfo(const std::string& account_, const std::string& credential_, uint32_t loginMode_,
                     uint32_t status_, uint64_t tokenId_, const std::string& captchaAnswer_)
    : loginType(1), loginParam1(0), loginParam2(0), account(account_), credential(credential_),
      loginMode(loginMode_), status(status_) {
    if (tokenId_ != 0) tokenId = tokenId_;
    if (!captchaAnswer_.empty()) captchaAnswer = captchaAnswer_;
}

LoginInfo& LoginInfo::operator=(const LoginInfo& other) {
    if (this != &other) assignMembers(*this, other);
    return *this;
}

LoginInfo& LoginInfo::operator=(LoginInfo&& other) {
    if (this != &other) assignMembers(*this, std::move(other));
    return *this;
}

LoginInfo::~LoginInfo() {
    CryptUtil::SecureWipe(credential);
    CryptUtil::SecureWipe(derivedKey);
}

}  // namespace Data
