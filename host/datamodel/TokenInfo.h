#pragma once

#include <cstdint>
#include <string>

namespace Data {

// A token the servers hand out: its id (login tokens only, else 0), its text and its expiry in
// server-time seconds. A plain value whose text is wiped when it is overwritten or destroyed.
class TokenInfo {
public:
    TokenInfo() = default;
    TokenInfo(uint64_t id_, std::string token_, int64_t expiry_);
    TokenInfo(const TokenInfo&) = default;
    TokenInfo(TokenInfo&&) = default;
    TokenInfo& operator=(const TokenInfo& other);
    TokenInfo& operator=(TokenInfo&& other);
    ~TokenInfo();

    uint64_t id = 0;
    std::string token;
    int64_t expiry = 0;
};

}  // namespace Data
