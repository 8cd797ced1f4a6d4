#include "host/datamodel/LoginInfo.h"

#include <openssl/crypto.h>

namespace Data {

namespace {

// Overwrites the whole buffer, also what a shorter value or a move left behind it.
void wipe(std::string& s) {
    s.resize(s.capacity());
    if (!s.empty()) OPENSSL_cleanse(&s[0], s.size());
    s.clear();
}

}  // namespace

LoginInfo::LoginInfo(const std::string& account_, const std::string& credential_, uint32_t loginMode_,
                     uint32_t status_, uint64_t tokenId_, const std::string& captchaAnswer_)
    : loginType(1), loginParam1(0), loginParam2(0), account(account_), credential(credential_),
      loginMode(loginMode_), status(status_) {
    if (tokenId_ != 0) tokenId = tokenId_;
    if (!captchaAnswer_.empty()) captchaAnswer = captchaAnswer_;
}

LoginInfo::~LoginInfo() {
    wipe(credential);
    wipe(derivedKey);
}

}  // namespace Data
