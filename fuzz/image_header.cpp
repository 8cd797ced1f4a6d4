// Fuzz target: the image header reader that decides what the file-transfer library uploads and
// keeps. Whatever the bytes, it must stay inside them and give a consistent answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "host/filetransfer/ImageCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using FileSender::ImageCheck;
    using FileSender::ImageFormat;
    FileSender::ImageInfo info;
    const bool ok = ImageCheck::readHeader(data, size, info);
    if (ok != (info.format != ImageFormat::None)) std::abort();
    if (!ok && (info.width != 0 || info.height != 0)) std::abort();
    // The answer depends on the bytes alone: a copy reads the same.
    const std::string copy(reinterpret_cast<const char*>(data), size);
    FileSender::ImageInfo again;
    if (ImageCheck::readHeader(reinterpret_cast<const unsigned char*>(copy.data()), copy.size(), again) != ok ||
        again.format != info.format || again.width != info.width || again.height != info.height) {
        std::abort();
    }
    for (const char* name : {"a.jpg", "a.JPEG", "a.png", "a.gif", "a", "/x.y/z"}) {
        if (ImageCheck::extensionAllows(name, info.format) && !ok) std::abort();
    }
    return 0;
}
