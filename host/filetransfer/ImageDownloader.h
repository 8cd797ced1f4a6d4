#pragma once

#include <string>

#include "host/filetransfer/FileTransferImpl.h"

// Fetches the image of a file id (GET of base address + file id, no credentials) into the file
// path. The body goes to a temporary file beside the path and replaces it only when it is a
// complete image that passes FileSender::ImageCheck; any failure leaves no new file and ends in
// the error callback, also a refused file id (1-128 letters or digits) or path (absolute, no
// "." or ".." elements).
class ImageDownloader : public FileTransferImpl {
public:
    static constexpr size_t kMaxFileIdLength = 128;

    ImageDownloader(const FileSender::UserInfo& user, std::string baseAddress);
    ~ImageDownloader() override;

    // Kept for callers; the server gives one form of each file.
    void setOriginal(bool original);
    // False when the download was refused (its error callback follows) or already started.
    bool start() override;

private:
    bool original_ = false;
};
