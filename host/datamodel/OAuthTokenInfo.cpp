#include "host/datamodel/OAuthTokenInfo.h"

#include <utility>

#include "host/cipherkit/CryptUtil.h"

namespace Data {

void OAuthTokenInfo::wipeTexts() {
    for (std::string* text : {&firstText, &secondText, &fourthText, &fifthText}) CryptUtil::SecureWipe(*text);
    for (std::string& text : textList) CryptUtil::SecureWipe(text);
}

OAuthTokenInfo& OAuthTokenInfo::operator=(const OAuthTokenInfo& other) {
    if (this == &other) return *this;
    CryptUtil::SecureAssign(firstText, other.firstText);
    CryptUtil::SecureAssign(secondText, other.secondText);
    for (std::string& text : textList) CryptUtil::SecureWipe(text);
    textList = other.textList;
    CryptUtil::SecureAssign(fourthText, other.fourthText);
    CryptUtil::SecureAssign(fifthText, other.fifthText);
    expiry = other.expiry;
    return *this;
}

OAuthTokenInfo& OAuthTokenInfo::operator=(OAuthTokenInfo&& other) {
    if (this == &other) return *this;
    CryptUtil::SecureAssign(firstText, std::move(other.firstText));
    CryptUtil::SecureAssign(secondText, std::move(other.secondText));
    for (std::string& text : textList) CryptUtil::SecureWipe(text);
    textList = std::move(other.textList);
    CryptUtil::SecureAssign(fourthText, std::move(other.fourthText));
    CryptUtil::SecureAssign(fifthText, std::move(other.fifthText));
    expiry = other.expiry;
    return *this;
}

OAuthTokenInfo::~OAuthTokenInfo() { wipeTexts(); }

}  // namespace Data
