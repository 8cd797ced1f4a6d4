#pragma once

#include <cstdint>
#include <mutex>

#include "Manager/media/IFileTransHelper.h"

namespace ZefCore {

// Builds and keeps the user block the file-transfer library needs for every transfer: the own
// user id, this client's session token, its version text and three fixed fields. Runs on its
// callers' threads; the block is written and copied under mutex_, and the token and user id
// are fetched from their managers outside it (fetching the token may block).
class FileTransHelper : public IFileTransHelper {
public:
    FileTransHelper();
    ~FileTransHelper() override;
    FileTransHelper(const FileTransHelper&) = delete;
    FileTransHelper& operator=(const FileTransHelper&) = delete;

    const FileSender::UserInfo* getUser() override;
    void copyUser(FileSender::UserInfo& out) override;
    void copyUserWithoutToken(FileSender::UserInfo& out) override;

private:
    // Asks for the user id while it is unknown and, with `token`, for the session token, and
    // stores what came.
    void refresh(bool token);
    // The own user id, or 0 when the my-info manager is missing or knows none.
    static uint64_t fetchMyUid();

    std::mutex mutex_;
    // The block sits at the start of a zero-filled area whose trailing bytes stay zero.
    struct Area {
        FileSender::UserInfo user;
        uint32_t tail;
    } area_{};
};

}  // namespace ZefCore
