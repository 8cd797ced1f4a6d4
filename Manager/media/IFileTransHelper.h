#pragma once

#include "host/filetransfer/FileSender.h"

namespace ZefCore {

// Image upload and download: keeps the user block the file-transfer library is handed.
class IFileTransHelper {
public:
    virtual ~IFileTransHelper() = default;

    // Refreshes the block's session token and returns the block. The address stays the same for
    // the adapter's life; its token may be rewritten by a later call on another thread, so a
    // caller that shares the adapter across threads should use copyUser instead.
    virtual const FileSender::UserInfo* getUser() = 0;
    // Refreshes the block as getUser does, then copies it whole into `out`.
    virtual void copyUser(FileSender::UserInfo& out) = 0;
};

}  // namespace ZefCore
