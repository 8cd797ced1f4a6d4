#pragma once

#include <string>
#include <vector>

#include "host/filetransfer/FileTransferImpl.h"

// Uploads a file as one multipart/form-data POST to the server address: the user block's
// fields, the source and type, and the file(s). Success is status 200 with a JSON body
// {"fileid": "<hex digits>"}, which fileid() then gives; anything else is an error.
class FileUploader : public FileTransferImpl {
public:
    static constexpr long kTotalTimeoutMs = 120000;

    FileUploader(const FileSender::UserInfo& user, std::string server);
    ~FileUploader() override;

    // False, and no callback, for a server that is not http(s), one that would carry the token
    // unencrypted over the network (see Net::isSafeForCredentials), or a file that cannot be sent.
    bool start() override;

    // The file id of a reply body, {"fileid": "<hex digits>"}; empty for any other body.
    static std::string fileIdOfReply(const std::string& body);

protected:
    // The file parts to send; false refuses the upload. By default the file at filePath() (a
    // regular file of at most 8 MiB) as "file".
    virtual bool collectFiles(const std::string& path, std::vector<Net::FormPart>& files);
};
