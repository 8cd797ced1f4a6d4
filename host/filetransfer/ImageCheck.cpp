/*
 * Decides whether a file is an acceptable image by reading a few header fields, without decoding
 * pixels. checkFile() ties the steps together: it loads the file with a size cap, finds format and
 * dimensions, then compares them with the limits and the file name's extension. acceptDownload()
 * puts that check in front of a rename. The functions keep no state between calls, and the header
 * readers test the remaining size before they touch a byte.
 */
#include "host/filetransfer/ImageCheck.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace FileSender {

namespace {

// High byte first, as JPEG and PNG store numbers: 0x02 0x80 gives 640.
uint32_t be16(const unsigned char* p) { return (uint32_t(p[0]) << 8) | p[1]; }
// Each byte is widened before the shift; as a plain int, a first byte of 0x80 or more would not
// fit after shifting by 24.
uint32_t be32(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
}
// Low byte first, as GIF stores numbers: 0x80 0x02 gives 640.
uint32_t le16(const unsigned char* p) { return uint32_t(p[0]) | (uint32_t(p[1]) << 8); }

bool isFrameHeader(unsigned char marker) {
    // SOF0..SOF15, less DHT (C4), JPG (C8) and DAC (CC), which share the range.
    return marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
}

// Walks the segments from the start marker until a frame header gives the size. Metadata of any
// kind may come first, so the frame header has no fixed offset.
bool readJpeg(const unsigned char* data, size_t size, ImageInfo& info) {
    if (size < 4 || data[0] != 0xFF || data[1] != 0xD8) return false;
    size_t pos = 2;
    while (pos < size) {
        if (data[pos] != 0xFF) return false;
        // Any number of fill bytes may come before a marker.
        while (pos < size && data[pos] == 0xFF) ++pos;
        if (pos >= size) return false;
        const unsigned char marker = data[pos++];
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;  // no length
        // Image data or the end before any frame header: not an image we can size.
        if (marker == 0xDA || marker == 0xD9 || marker == 0xD8 || marker == 0x00) return false;
        if (size - pos < 2) return false;
        // The length counts its own two bytes, so less than 2 is malformed and could stall the
        // walk. pos still points at the length: with pos 4 and length 16, the next marker is
        // expected at 20.
        const uint32_t length = be16(data + pos);
        if (length < 2 || size - pos < length) return false;
        if (isFrameHeader(marker)) {
            // Seven bytes reach to the end of the width: length 2, precision 1, height 2, width 2.
            // Height comes before width.
            if (length < 7) return false;
            info.format = ImageFormat::Jpeg;
            info.height = be16(data + pos + 3);
            info.width = be16(data + pos + 5);
            return true;
        }
        pos += length;
    }
    return false;
}

bool readPng(const unsigned char* data, size_t size, ImageInfo& info) {
    static const unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    // 24 bytes cover the signature (8), the chunk length and type (4 each), and width and height
    // (4 each).
    if (size < 24 || std::memcmp(data, kSignature, 8) != 0) return false;
    if (be32(data + 8) != 13 || std::memcmp(data + 12, "IHDR", 4) != 0) return false;
    info.format = ImageFormat::Png;
    info.width = be32(data + 16);
    info.height = be32(data + 20);
    return true;
}

bool readGif(const unsigned char* data, size_t size, ImageInfo& info) {
    if (size < 10) return false;
    if (std::memcmp(data, "GIF87a", 6) != 0 && std::memcmp(data, "GIF89a", 6) != 0) return false;
    info.format = ImageFormat::Gif;
    info.width = le16(data + 6);
    info.height = le16(data + 8);
    return true;
}

// The dot counts only in the last path element: "a.d/b" has its dot at 1, before the slash at 3,
// and so no extension. "x.JPG" gives ".jpg".
std::string lowerExtension(const std::string& name) {
    const size_t slash = name.find_last_of('/');
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::string();
    std::string ext = name.substr(dot);
    for (char& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return ext;
}

}  // namespace

bool ImageCheck::readHeader(const unsigned char* data, size_t size, ImageInfo& info) {
    info = ImageInfo();
    if (!data) return false;
    // The three signatures differ in their first byte, so at most one reader can match and their
    // order does not matter.
    if (readJpeg(data, size, info) || readPng(data, size, info) || readGif(data, size, info)) return true;
    info = ImageInfo();
    return false;
}

bool ImageCheck::extensionAllows(const std::string& name, ImageFormat format) {
    if (format == ImageFormat::None) return false;
    const std::string ext = lowerExtension(name);
    if (ext == ".jpg" || ext == ".jpeg") return format == ImageFormat::Jpeg;
    if (ext == ".png") return format == ImageFormat::Png;
    if (ext == ".gif") return format == ImageFormat::Gif;
    return true;
}

bool ImageCheck::readFile(const std::string& path, std::string& content) {
    content.clear();
    // Non-blocking, so a FIFO at the path cannot hold the caller; it is refused below.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    struct stat st;
    // The open descriptor is examined, not the path, so the file checked is the file read even if
    // the path is replaced meanwhile.
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= kMaxFileBytes;
    if (ok) {
        // Room for the size found and one byte more, grown while the file still gives bytes, up
        // to one byte past the cap: a file that grew is still refused, and an avatar of a few
        // kilobytes does not cost a zeroed buffer of the cap's size.
        const size_t limit = static_cast<size_t>(kMaxFileBytes) + 1;
        // The spare byte lets the end be seen without growing: for 1000 bytes the buffer is 1001,
        // and after the first 1000 a read for the last byte returns 0.
        content.resize(static_cast<size_t>(st.st_size) + 1);
        size_t have = 0;
        for (;;) {
            if (have == content.size()) {
                if (have == limit) break;
                content.resize(std::min(limit, content.size() * 2));
            }
            const ssize_t got = ::read(fd, &content[have], content.size() - have);
            // A signal may interrupt the read before any data arrives; that is no failure, so it
            // is tried again.
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                // Zero is the end of the file; a negative result is a read error and refuses the
                // file.
                ok = got == 0;
                break;
            }
            have += static_cast<size_t>(got);
        }
        content.resize(have);
        // Filling the buffer to the limit means at least one byte beyond the cap, which is refused
        // here.
        ok = ok && have <= kMaxFileBytes;
    }
    ::close(fd);
    if (!ok) content.clear();
    return ok;
}

// On failure info is left cleared, while content is not touched; it is replaced only after all
// checks have passed.
bool ImageCheck::checkFile(const std::string& path, const std::string& nameForExtension, ImageInfo* info,
                           std::string* content) {
    if (info) *info = ImageInfo();
    std::string bytes;
    if (!readFile(path, bytes)) return false;

    ImageInfo found;
    if (!readHeader(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), found)) return false;
    if (found.width < 1 || found.width > kMaxSide || found.height < 1 || found.height > kMaxSide) return false;
    if (!extensionAllows(nameForExtension.empty() ? path : nameForExtension, found.format)) return false;
    if (info) *info = found;
    if (content) *content = std::move(bytes);
    return true;
}

// The final path supplies the extension, so the temporary name may be anything. Both paths must be
// on one file system, or the rename fails and the download is removed.
bool ImageCheck::acceptDownload(const std::string& tempPath, const std::string& path) {
    if (checkFile(tempPath, path) && std::rename(tempPath.c_str(), path.c_str()) == 0) return true;
    std::remove(tempPath.c_str());
    return false;
}

const char* ImageCheck::contentType(ImageFormat format) {
    switch (format) {
        case ImageFormat::Jpeg: return "image/jpeg";
        case ImageFormat::Png: return "image/png";
        case ImageFormat::Gif: return "image/gif";
        case ImageFormat::None: break;
    }
    return "application/octet-stream";
}

}  // namespace FileSender
