#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>

#include <boost/shared_ptr.hpp>

#include "runtime/task/CallbackHolder.h"

class IFileTransfer;
class ImageDownloader;

namespace ZefCore {

// The avatar cache by avatar name: each picture is a file in the avatar cache folder named by
// the upper-case hex text of its 32-byte name, fetched by that text as file id through the
// file-transfer library and announced by "UserAvatarUpdated" / "GroupAvatarUpdated". One
// download runs per file id however many users and groups wait for it. The look-ups run on
// their callers' threads and touch only the file system, the base address and the platform;
// the download table lives on the logic thread. A plain member of the avatar manager.
class NewAvatarManager {
public:
    // Longest file id a download is started for.
    static constexpr size_t kMaxFileIdLength = 128;

    NewAvatarManager();
    // Cancels the posted work, then silences and stops every running download.
    virtual ~NewAvatarManager();
    NewAvatarManager(const NewAvatarManager&) = delete;
    NewAvatarManager& operator=(const NewAvatarManager&) = delete;

    // The local file of a user's avatar; false, with its download started while the client is
    // connected, when the file is missing.
    virtual bool getUserAvatarPath(uint64_t uid, const std::string& avatarName, std::wstring& path);
    // Base address followed by the hex name; always true.
    virtual bool getAvatarUrl(uint64_t uid, const std::string& avatarName, std::string& url);
    // As getUserAvatarPath for a group, whatever the connection.
    virtual bool getGroupAvatarPath(uint64_t groupId, const std::string& avatarName, std::wstring& path);

    // Records that user (kind 1) or group (kind 2) `id` waits for `fileId` and fetches it into
    // `path` unless its download already runs. Moves to the logic thread. Refused, with a log
    // line, for a path that is no plain name directly in the avatar cache folder and for a file
    // id that is not 1-128 letters and digits.
    void start(unsigned kind, uint64_t id, const std::string& fileId, const std::wstring& path);

    // The transfers' callbacks, on the library's thread: they copy what they need from the
    // transfer and go on on the logic thread.
    void onDownloadError(const IFileTransfer* transfer);
    void onDownloadFinished(const IFileTransfer* transfer);

    // The local file of a hex name: the cache folder joined with it.
    static std::wstring localPathOf(const std::string& hexName);

private:
    struct DownloadEntry {
        std::set<uint64_t> userIds;
        std::set<uint64_t> groupIds;
        std::wstring path;
        boost::shared_ptr<ImageDownloader> downloader;
    };

    // The logic-thread halves of the callbacks; `transfer` only identifies the downloader.
    void handleDownloadError(std::string fileId, uintptr_t transfer);
    void handleDownloadFinished(std::string fileId, uintptr_t transfer);
    // Whether `path` is a plain file name directly inside the avatar cache folder that names
    // nothing or a regular file.
    static bool isCachePath(const std::wstring& path);
    static bool isFileId(const std::string& fileId);

    std::map<std::string, DownloadEntry> table_;
    std::string baseAddress_;
    Framework::CallbackHolder callbacks_;
};

}  // namespace ZefCore
