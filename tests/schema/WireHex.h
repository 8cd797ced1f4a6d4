// Hex helpers for wire tests: byte strings are written as "0a 02 61 62".
#pragma once

#include <cstdio>
#include <stdexcept>
#include <string>

namespace zeftest {

// Digits of either case are paired in order and spaces are skipped; any other character, or a
// digit left without a partner, throws.
inline std::string unhex(const std::string& text) {
    std::string out;
    // -1 means no first digit is waiting; 0 would not do, as it is a valid digit.
    int high = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else if (c == ' ') continue;
        else throw std::invalid_argument("bad hex: " + text);
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<char>(high * 16 + v));
            high = -1;
        }
    }
    if (high >= 0) throw std::invalid_argument("odd hex: " + text);
    return out;
}

// Lower case with single spaces between pairs, the form the golden rows use.
inline std::string hex(const std::string& bytes) {
    std::string out;
    char buf[4];
    // Unsigned, because a negative char would be widened to an int with leading ff digits.
    for (unsigned char c : bytes) {
        std::snprintf(buf, sizeof buf, "%02x", c);
        if (!out.empty()) out.push_back(' ');
        out += buf;
    }
    return out;
}

}  // namespace zeftest
