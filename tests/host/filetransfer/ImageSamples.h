#pragma once

#include <cstdint>
#include <string>

// Small images built byte by byte: only their headers matter to the library.
namespace ImageSamples {

inline std::string be16(unsigned v) { return {char((v >> 8) & 0xFF), char(v & 0xFF)}; }
inline std::string be32(uint32_t v) { return be16(v >> 16) + be16(v & 0xFFFF); }
inline std::string le16(unsigned v) { return {char(v & 0xFF), char((v >> 8) & 0xFF)}; }

// A JPEG with a frame header of `sof` (0xC0 baseline, 0xC2 progressive; 0 for none), an
// optional APP1 segment before it and `pad` bytes of scan data.
inline std::string jpeg(unsigned width, unsigned height, unsigned char sof = 0xC0, bool app1 = false,
                        size_t pad = 16) {
    std::string s("\xFF\xD8", 2);
    if (app1) s += std::string("\xFF\xE1", 2) + be16(8) + std::string("Exif\0\0", 6);
    s += std::string("\xFF\xDB", 2) + be16(4) + std::string("\x00\x01", 2);
    if (sof) {
        s += std::string("\xFF", 1) + char(sof) + be16(17) + char(8) + be16(height) + be16(width) + char(3) +
             std::string("\x01\x22\x00\x02\x11\x01\x03\x11\x01", 9);
    }
    s += std::string("\xFF\xDA", 2) + be16(8) + std::string("\x01\x01\x00\x00\x3F\x00", 6);
    s += std::string(pad, '\x55');
    s += std::string("\xFF\xD9", 2);
    return s;
}

inline std::string png(uint32_t width, uint32_t height) {
    std::string s("\x89PNG\r\n\x1A\n", 8);
    s += be32(13) + "IHDR" + be32(width) + be32(height) + std::string("\x08\x06\x00\x00\x00", 5) + be32(0x12345678);
    s += be32(0) + "IEND" + be32(0xAE426082);
    return s;
}

inline std::string gif(const char* version, unsigned width, unsigned height) {
    return std::string(version) + le16(width) + le16(height) + std::string("\x00\x00\x00", 3) + ";";
}

}  // namespace ImageSamples
