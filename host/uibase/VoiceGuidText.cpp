/*
 * Turns a 16-byte GUID into its 36-character text and back. Both directions walk the bytes in
 * stored order and share one dash rule, so written text parses back to the same bytes.
 */
#include "host/uibase/VoiceGuidText.h"

namespace TextHelper {
namespace {

// Byte index at which each dash follows: 8-4-4-4-12 hex digits.
bool dashAfter(int byteIndex) { return byteIndex == 3 || byteIndex == 5 || byteIndex == 7 || byteIndex == 9; }

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string getVoiceDeviceGuidString(const GUID& guid) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (int i = 0; i < 16; ++i) {
        text += kDigits[guid.bytes[i] >> 4];
        text += kDigits[guid.bytes[i] & 0xF];
        if (dashAfter(i)) text += '-';
    }
    return text;
}

GUID getVoiceDeviceGUIDFromString(const std::string& text) {
    GUID guid;
    // With the length fixed at 36, which is 32 digits plus 4 dashes, no later read of text[pos]
    // can pass the end.
    if (text.size() != 36) return GUID();
    size_t pos = 0;
    for (int i = 0; i < 16; ++i) {
        const int hi = hexValue(text[pos]);
        const int lo = hexValue(text[pos + 1]);
        if (hi < 0 || lo < 0) return GUID();
        // The digits 'a' and '7' give 10 << 4 | 7 = 167.
        guid.bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
        pos += 2;
        if (dashAfter(i)) {
            if (text[pos] != '-') return GUID();
            ++pos;
        }
    }
    return guid;
}

}  // namespace TextHelper
