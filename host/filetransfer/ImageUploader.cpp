/*
 * Replaces the plain file part of an upload with one or two checked image parts. The base class's
 * start() calls collectFiles() on the caller's thread, before anything is sent, so a refusal here
 * ends the upload early.
 */
#include "host/filetransfer/ImageUploader.h"

#include "host/basekit/Logger.h"
#include "host/basekit/StringUtil.h"
#include "host/filetransfer/ImageCheck.h"

namespace {

bool imagePart(const std::string& path, const char* name, std::vector<Net::FormPart>& files) {
    std::string content;
    FileSender::ImageInfo info;
    // The check returns the bytes it judged, and those are sent; the file is not read a second
    // time, when it might have changed.
    if (!FileSender::ImageCheck::checkFile(path, std::string(), &info, &content)) {
        Logger::LogA(2, "FileTransfer", "upload_refused|reason=not_image, part=%s", name);
        return false;
    }
    const size_t slash = path.rfind('/');
    std::string fileName = path.substr(slash == std::string::npos ? 0 : slash + 1);
    if (fileName.empty()) fileName = name;
    files.push_back(Net::FormPart{name, std::move(content), std::move(fileName),
                                  FileSender::ImageCheck::contentType(info.format)});
    return true;
}

}  // namespace

ImageUploader::ImageUploader(const FileSender::UserInfo& user, std::string server)
    : FileUploader(user, std::move(server)) {}

// Stops while the mutex and thumbnail path still exist.
ImageUploader::~ImageUploader() { stop(); }

void ImageUploader::setThumbnailPath(const std::wstring& path) {
    std::lock_guard<std::mutex> lock(mutex_);
    thumbnailPath_ = path;
}

bool ImageUploader::collectFiles(const std::string& path, std::vector<Net::FormPart>& files) {
    std::wstring thumbnail;
    {
        // Copied under the lock, which is released before the slower file reads.
        std::lock_guard<std::mutex> lock(mutex_);
        thumbnail = thumbnailPath_;
    }
    if (!imagePart(path, "image", files)) return false;
    if (thumbnail.empty()) return true;
    if (thumbnail.find(L'\0') != std::wstring::npos) return false;
    // A bad thumbnail refuses the whole upload, even though the picture is already in the list.
    return imagePart(ZefUtils::WideToUtf8(thumbnail), "thumbnail", files);
}
