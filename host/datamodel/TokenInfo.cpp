/*
 * Routes the token text through CryptUtil in the value constructor, both assignments and the
 * destructor, while id and expiry are plain copies.
 */
#include "host/datamodel/TokenInfo.h"

#include <utility>

#include "host/cipherkit/CryptUtil.h"

namespace Data {

TokenInfo::TokenInfo(uint64_t id_, std::string token_, int64_t expiry_) : id(id_), expiry(expiry_) {
    CryptUtil::SecureAssign(token, std::move(token_));
}

TokenInfo& TokenInfo::operator=(const TokenInfo& other) {
    id = other.id;
    CryptUtil::SecureAssign(token, other.token);
    expiry = other.expiry;
    return *this;
}

TokenInfo& TokenInfo::operator=(TokenInfo&& other) {
    // Only the text is offered for moving; the source keeps its id and expiry.
    id = other.id;
    CryptUtil::SecureAssign(token, std::move(other.token));
    expiry = other.expiry;
    return *this;
}

TokenInfo::~TokenInfo() { CryptUtil::SecureWipe(token); }

}  // namespace Data
