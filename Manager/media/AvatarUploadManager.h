#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include <boost/shared_ptr.hpp>

#include "runtime/task/CallbackHolder.h"

class IFileTransfer;
class ImageUploader;

namespace ZefCore {

// Sends a picture the user chose to the file server through the file-transfer library. Kind 1
// (the user's own avatar) makes the returned file id the own avatar name and reports
// "MyAvatarUploadResult"; kind 2 (a group's) reports only a failure, as
// "MyGroupAvatarUploadResult"; other kinds report nothing. An upload starts on the thread that
// asks for it and ends on the library's thread; each uploader keeps the kind and id of its own
// request. An uploader is held until it ends, then released with its copy of the session token;
// the upload is refused unless the server address keeps the token off the network in the clear.
// The uploaders and the parameters are guarded by one mutex, which is never held while the
// library, the my-info manager or a signal is called. A plain member of the avatar manager.
class AvatarUploadManager {
public:
    AvatarUploadManager();
    // Drops a start not yet run, then stops and releases every uploader (a callback under way is
    // waited for).
    ~AvatarUploadManager();
    AvatarUploadManager(const AvatarUploadManager&) = delete;
    AvatarUploadManager& operator=(const AvatarUploadManager&) = delete;

    // Stores the parameters, then starts an upload with them. The start takes the session token,
    // which may keep its thread waiting: asked on the logic thread, it runs on a pool worker.
    void uploadAvatar(unsigned kind, uint64_t id, const std::wstring& filePath, const std::wstring& thumbnailPath);

    // The uploaders' callbacks, bound with the kind of their own upload.
    void onProgress(const IFileTransfer* transfer);
    void onError(const IFileTransfer* transfer, unsigned kind);
    void onFinish(const IFileTransfer* transfer, unsigned kind);

    // Uploaders held: started and not yet ended.
    size_t pendingCount() const;

private:
    struct Pending {
        boost::shared_ptr<ImageUploader> uploader;
        unsigned kind = 0;
        uint64_t id = 0;
    };

    void start(unsigned kind, uint64_t id, const std::wstring& filePath, const std::wstring& thumbnailPath);
    // The kind's result signal; nothing for kinds other than 1 and 2.
    static void emitResult(unsigned kind, bool success);

    mutable std::mutex mutex_;
    // Keyed by the uploader's address, which is what the callbacks see.
    std::map<const IFileTransfer*, Pending> pendingUploads_;
    std::wstring filePath_;
    std::wstring thumbnailPath_;
    unsigned kind_ = 0;
    uint64_t id_ = 0;
    std::string uploadServer_;
    // Starts moved off the logic thread.
    Framework::CallbackHolder callbacks_;
};

}  // namespace ZefCore
