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
    // Refreshes the block as getUser does, then copies it whole into `out`. May wait for the
    // session token: never on the logic thread.
    virtual void copyUser(FileSender::UserInfo& out) = 0;
    // The block with an empty token field, for a transfer that sends no credentials (a download):
    // never waits, and leaves no copy of the token behind.
    virtual void copyUserWithoutToken(FileSender::UserInfo& out) = 0;
};

}  // namespace ZefCore
