#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace FileSender {

enum class ImageFormat { None, Jpeg, Png, Gif };

struct ImageInfo {
    ImageFormat format = ImageFormat::None;
    uint32_t width = 0;
    uint32_t height = 0;
};

// What the file server takes as an image, judged from the header alone: a JPEG up to its
// frame header, a PNG's IHDR, a GIF's screen descriptor.
class ImageCheck {
public:
    static constexpr uint64_t kMaxFileBytes = 8u * 1024u * 1024u;
    static constexpr uint32_t kMaxSide = 8192;

    // Format and pixel size from the first bytes; false (info cleared) when none of the three
    // formats is recognised or the header is cut short.
    static bool readHeader(const unsigned char* data, size_t size, ImageInfo& info);

    // Whether a file called `name` may hold `format`: ".jpg"/".jpeg" a JPEG, ".png" a PNG,
    // ".gif" a GIF (case ignored); any other name any of the three.
    static bool extensionAllows(const std::string& name, ImageFormat format);

    // The whole content of the regular file at `path` when it holds at most kMaxFileBytes (read
    // to its end, so a file that grew past the cap is refused); false and `content` empty
    // otherwise.
    static bool readFile(const std::string& path, std::string& content);

    // The whole rule for the file at `path`: a regular file of at most kMaxFileBytes, a header
    // of 1..kMaxSide pixels each way, and content matching the extension of `nameForExtension`
    // (the path itself when empty). The bytes read go to `content` when it is given.
    static bool checkFile(const std::string& path, const std::string& nameForExtension = std::string(),
                          ImageInfo* info = nullptr, std::string* content = nullptr);

    // A download written to `tempPath` (beside `path`): renamed over `path` when it passes
    // checkFile as judged by `path`'s name, otherwise removed, leaving `path` as it was. False
    // when the check or the rename failed.
    static bool acceptDownload(const std::string& tempPath, const std::string& path);

    // MIME type of a format ("image/jpeg", ...); "application/octet-stream" for None.
    static const char* contentType(ImageFormat format);
};

}  // namespace FileSender
