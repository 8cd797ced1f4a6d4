#pragma once

namespace Download {

// The host's HTTP downloader.
class IZefHttpDownloader {
public:
    virtual ~IZefHttpDownloader() = default;
};

}  // namespace Download
