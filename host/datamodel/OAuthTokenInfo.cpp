/*
 * Replaces and destroys token records so that their old texts are wiped first. Both assignments
 * share one template, and the destructor wipes what is left.
 */
#include "host/datamodel/OAuthTokenInfo.h"

#include <utility>

#include "host/cipherkit/CryptUtil.h"

namespace Data {

void OAuthTokenInfo::wipeTexts() {
    // The list holds pointers because a braced list of strings would hold copies, and the members
    // would stay unwiped.
    for (std::string* text : {&firstText, &secondText, &fourthText, &fifthText}) CryptUtil::SecureWipe(*text);
    for (std::string& text : textList) CryptUtil::SecureWipe(text);
}

namespace {

template <class Source>
void assignMembers(OAuthTokenInfo& to, Source&& from) {
    CryptUtil::SecureAssign(to.firstText, std::forward<Source>(from).firstText);
    CryptUtil::SecureAssign(to.secondText, std::forward<Source>(from).secondText);
    // The vector assignment may free or reuse the old strings, so they are wiped while still
    // reachable.
    for (std::string& text : to.textList) CryptUtil::SecureWipe(text);
    to.textList = std::forward<Source>(from).textList;
    CryptUtil::SecureAssign(to.fourthText, std::forward<Source>(from).fourthText);
    CryptUtil::SecureAssign(to.fifthText, std::forward<Source>(from).fifthText);
    to.expiry = from.expiry;
}

}  // namespace

OAuthTokenInfo& OAuthTokenInfo::operator=(const OAuthTokenInfo& other) {
    // Without this check a self-assignment would wipe textList before reading it.
    if (this != &other) assignMembers(*this, other);
    return *this;
}

OAuthTokenInfo& OAuthTokenInfo::operator=(OAuthTokenInfo&& other) {
    if (this != &other) assignMembers(*this, std::move(other));
    return *this;
}

OAuthTokenInfo::~OAuthTokenInfo() { wipeTexts(); }

}  // namespace Data
