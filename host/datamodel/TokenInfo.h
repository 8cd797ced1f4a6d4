#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace Data {

// A token the servers hand out: its id (login tokens only, else 0), its text and its expiry in
// server-time seconds. A plain value.
class TokenInfo {
public:
    TokenInfo() = default;
    TokenInfo(uint64_t id_, std::string token_, int64_t expiry_) : id(id_), token(std::move(token_)), expiry(expiry_) {}

    uint64_t id = 0;
    std::string token;
    int64_t expiry = 0;
};

}  // namespace Data
