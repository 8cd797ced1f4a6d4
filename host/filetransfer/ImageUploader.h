#pragma once

#include <string>
#include <vector>

#include "host/filetransfer/FileUploader.h"

// Uploads a picture ("image") and, when set, its thumbnail ("thumbnail"); each must pass
// FileSender::ImageCheck, or start() is false and nothing is sent.
class ImageUploader : public FileUploader {
public:
    ImageUploader(const FileSender::UserInfo& user, std::string server);
    ~ImageUploader() override;

    void setThumbnailPath(const std::wstring& path);

protected:
    bool collectFiles(const std::string& path, std::vector<Net::FormPart>& files) override;

private:
    std::mutex mutex_;
    std::wstring thumbnailPath_;
};
