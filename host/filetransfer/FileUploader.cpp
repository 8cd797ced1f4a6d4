/*
 * Builds one multipart form from a snapshot of the user block and the collected file parts, and
 * hands it to the library's worker. start() copies the settings under the core's lock, then checks
 * and reads files without it, and claims the transfer only once the form is ready. The completion
 * runs later and touches only the shared core: it reads the file id from the reply, stores it,
 * then ends the transfer through complete(). Subclasses change what is sent by overriding
 * collectFiles().
 */
#include "host/filetransfer/FileUploader.h"

#include <openssl/crypto.h>
#include <json/value.h>

#include <cctype>
#include <cstring>
#include <memory>

#include "host/basekit/Logger.h"
#include "host/basekit/StringUtil.h"
#include "host/filetransfer/ImageCheck.h"
#include "schema/JsonText.h"

namespace {

const char* const kTag = "FileTransfer";
// A reply is a short JSON object; anything longer is no reply of the file server.
constexpr uint64_t kMaxReplyBytes = 64 * 1024;
constexpr size_t kMaxFileIdLength = 256;

// The fields are fixed-width arrays and may be filled to the last byte with no terminator, so the
// length is bounded by the width.
std::string fieldText(const char* field, size_t width) { return std::string(field, ::strnlen(field, width)); }

// Overwrites a secret's bytes when the scope ends, however it ends. The start's copies of the
// token go this way; libcurl keeps its own copy of the form until the transfer is freed.
class Cleansed {
public:
    // Keeps only the address, so the buffer must neither move nor be freed before this object is
    // destroyed.
    Cleansed(void* data, size_t size) : data_(data), size_(size) {}
    ~Cleansed() {
        if (size_ != 0) OPENSSL_cleanse(data_, size_);
    }
    Cleansed(const Cleansed&) = delete;
    Cleansed& operator=(const Cleansed&) = delete;

private:
    void* data_;
    size_t size_;
};

}  // namespace

FileUploader::FileUploader(const FileSender::UserInfo& user, std::string server)
    : FileTransferImpl(user, std::move(server)) {
    core_->limits.totalTimeoutMs = kTotalTimeoutMs;
}

// Stops here as well as in the base, so that a callback running on another thread is waited for
// while the object is still a whole FileUploader.
FileUploader::~FileUploader() { stop(); }

std::string FileUploader::fileIdOfReply(const std::string& body) {
    Json::Value root;
    if (!ZefData::parseJsonText(body, root)) return std::string();
    const Json::Value* id = ZefData::jsonMember(root, "fileid");
    if (!id || !id->isString()) return std::string();
    const std::string text = id->asString();
    if (text.empty() || text.size() > kMaxFileIdLength) return std::string();
    for (char c : text) {
        // isxdigit is undefined for negative values, which a plain char above 0x7F can be; hence
        // the cast.
        if (!std::isxdigit(static_cast<unsigned char>(c))) return std::string();
    }
    return text;
}

bool FileUploader::collectFiles(const std::string& path, std::vector<Net::FormPart>& files) {
    std::string content;
    if (!FileSender::ImageCheck::readFile(path, content)) return false;
    const size_t slash = path.rfind('/');
    // The server sees only the last path element: for "/a/b.txt" the slash is at 2 and the name
    // starts at 3, "b.txt". Without a slash the whole path is the name.
    files.push_back(Net::FormPart{"file", std::move(content), path.substr(slash == std::string::npos ? 0 : slash + 1),
                                  "application/octet-stream"});
    return true;
}

bool FileUploader::start() {
    FileSender::UserInfo user;
    // Declared right after the block, so it is destroyed before it and wipes the token on each
    // return below.
    Cleansed userCopy(user.userToken, sizeof(user.userToken));
    std::string server;
    std::wstring path;
    FileSender::From from;
    FileSender::Type type;
    Net::HttpLimits limits;
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        // An early way out before any file is read. claimStart() below decides for good, since the
        // lock is released in between.
        if (core_->phase != Phase::Idle) return false;
        std::memcpy(&user, &core_->user, sizeof(user));
        server = core_->server;
        path = core_->filePath;
        from = core_->from;
        type = core_->type;
        limits = core_->limits;
    }
    // The server address is not logged; the token is never logged and goes only in the body,
    // which therefore goes encrypted or stays on this machine.
    if (!Net::isHttpUrl(server)) {
        Logger::LogA(2, kTag, "upload_refused|reason=bad_server");
        return false;
    }
    if (!Net::isSafeForCredentials(server)) {
        Logger::LogA(2, kTag, "upload_refused|reason=insecure_server");
        return false;
    }
    std::vector<Net::FormPart> files;
    // A null character inside the path would end it early at the system call and open another file
    // than the one named.
    if (path.empty() || path.find(L'\0') != std::wstring::npos || !collectFiles(ZefUtils::WideToUtf8(path), files)) {
        Logger::LogA(2, kTag, "upload_refused|reason=bad_file");
        return false;
    }

    std::vector<Net::FormPart> parts{
        {"userID", std::to_string(user.userID), "", ""},
        {"userToken", fieldText(user.userToken, sizeof(user.userToken)), "", ""},
        {"fixedText1", fieldText(user.fixedText1, sizeof(user.fixedText1)), "", ""},
        {"fixedValue", std::to_string(user.fixedValue), "", ""},
        {"appVersion", fieldText(user.appVersion, sizeof(user.appVersion)), "", ""},
        {"fixedText2", fieldText(user.fixedText2, sizeof(user.fixedText2)), "", ""},
        {"source", std::to_string(static_cast<int>(from)), "", ""},
        {"type", std::to_string(static_cast<int>(type)), "", ""},
    };
    uint64_t total = 0;
    for (Net::FormPart& file : files) {
        total += file.data.size();
        parts.push_back(std::move(file));
    }
    // The token is the second entry of the list above, so the two must change together. The
    // reference is taken after the last push_back, because a growing vector moves its strings and
    // would leave it dangling.
    std::string& tokenText = parts[1].data;
    Cleansed tokenCopy(&tokenText[0], tokenText.size());

    // The caller's limits can lower the reply cap but not raise it above 64 KiB.
    limits.maxBodyBytes = std::min<uint64_t>(limits.maxBodyBytes, kMaxReplyBytes);
    auto transfer = std::make_unique<Net::HttpTransfer>(server, limits);
    if (!transfer->valid() || !transfer->setMultipartForm(parts)) {
        Logger::LogA(3, kTag, "upload_refused|reason=curl_setup");
        return false;
    }
    // Claimed after the checks, so a refusal above leaves the transfer idle and start() may be
    // called again.
    if (!claimStart()) return false;
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        core_->processed = 0;
        core_->total = total;
    }
    // The completion holds the core, not this object, so it can run after the uploader has been
    // released.
    std::shared_ptr<Core> core = core_;
    auto completion = [core, total](Net::HttpTransfer& done, const Net::HttpResult& result) {
        std::string id;
        if (!result.ok()) {
            Logger::LogA(2, kTag, "upload_failed|err=%s, detail=%s", Net::httpErrorName(result.error),
                         result.detail.c_str());
        } else if (result.status != 200) {
            Logger::LogA(2, kTag, "upload_failed|status=%u", result.status);
        } else if ((id = fileIdOfReply(done.body())).empty()) {
            Logger::LogA(2, kTag, "upload_failed|reason=bad_reply, size=%zu", done.body().size());
        }
        if (!id.empty()) {
            std::lock_guard<std::mutex> lock(core->mutex);
            // Once stopped, the transfer keeps its earlier values, even if the reply arrived in
            // full.
            if (core->phase == Phase::Running) {
                core->fileid = id;
                core->processed = total;
            }
            Logger::LogA(1, kTag, "upload_done|size=%llu", static_cast<unsigned long long>(total));
        }
        // Comes after the id and byte count are stored, so the finish callback already finds them.
        complete(core, !id.empty());
    };
    if (!runTransfer(std::move(transfer), std::move(completion))) {
        Logger::LogA(2, kTag, "upload_refused|reason=stopped");
        return false;
    }
    // The file contents were moved into the form, but the vector still has its elements, so the
    // count is right.
    Logger::LogA(1, kTag, "upload_start|size=%llu, files=%zu", static_cast<unsigned long long>(total), files.size());
    return true;
}
