/*
 * Downloads to a temporary file and lets it take the target's place only after the image check.
 * start() claims the transfer first, so later refusals can be reported through complete(), then
 * checks id, path and address before opening the file. The worker's body data goes through the
 * writer, which the completion shares in order to check, commit or discard the file.
 */
#include "host/filetransfer/ImageDownloader.h"

#include <algorithm>
#include <cctype>

#include "host/basekit/Logger.h"
#include "host/basekit/StringUtil.h"
#include "host/filetransfer/ImageCheck.h"
#include "host/net/TempFileWriter.h"

namespace {

const char* const kTag = "FileTransfer";

// The ranges are spelled out so the locale has no say. With no slash, dot, percent or question
// mark allowed, the id cannot alter the rest of the address.
bool isFileId(const std::string& id) {
    if (id.empty() || id.size() > ImageDownloader::kMaxFileIdLength) return false;
    return std::all_of(id.begin(), id.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
}

}  // namespace

ImageDownloader::ImageDownloader(const FileSender::UserInfo& user, std::string baseAddress)
    : FileTransferImpl(user, std::move(baseAddress)) {}

// Stops before this class's own part is destroyed, not only in the base destructor.
ImageDownloader::~ImageDownloader() { stop(); }

void ImageDownloader::setOriginal(bool original) { original_ = original; }

bool ImageDownloader::start() {
    std::string base;
    std::string fileid;
    std::wstring path;
    Net::HttpLimits limits;
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        base = core_->server;
        fileid = core_->fileid;
        path = core_->filePath;
        limits = core_->limits;
    }
    // Must come before the checks: complete() acts only on a running transfer, so without the
    // claim a refusal would raise no error callback.
    if (!claimStart()) return false;

    const std::string target = ZefUtils::WideToUtf8(path);
    // The file id becomes part of the address and the path a file name: both are checked
    // before anything is sent or written.
    const bool idOk = isFileId(fileid);
    const bool pathOk = path.find(L'\0') == std::wstring::npos && Net::isSafeLocalPath(target);
    if (!idOk || !pathOk || !Net::isHttpUrl(base)) {
        Logger::LogA(2, kTag, "download_refused|reason=%s", !idOk ? "bad_fileid" : !pathOk ? "bad_path" : "bad_server");
        complete(core_, false);
        return false;
    }
    auto writer = std::make_shared<Net::TempFileWriter>(target);
    if (!writer->open()) {
        Logger::LogA(2, kTag, "download_refused|reason=temp_file");
        complete(core_, false);
        return false;
    }

    // The smaller cap wins, so a body the image check would refuse for its size is not fetched in
    // full.
    limits.maxBodyBytes = std::min<uint64_t>(limits.maxBodyBytes, FileSender::ImageCheck::kMaxFileBytes);
    // The writer is shared by this sink and the completion, and so lives until both are gone.
    auto transfer = std::make_unique<Net::HttpTransfer>(base + fileid, limits, [writer](const char* data, size_t size) {
        return writer->write(data, size);
    });
    std::shared_ptr<Core> core = core_;
    auto completion = [core, writer, target](Net::HttpTransfer&, const Net::HttpResult& result) {
        // Any 2xx status passes at first. The chain below then clears ok if the temporary file
        // fails the image check, which is judged by the target's extension.
        bool ok = result.ok() && result.status >= 200 && result.status <= 299;
        if (!result.ok()) {
            Logger::LogA(2, kTag, "download_failed|err=%s, detail=%s", Net::httpErrorName(result.error),
                         result.detail.c_str());
        } else if (!ok) {
            Logger::LogA(2, kTag, "download_failed|status=%u", result.status);
        } else if (!(ok = FileSender::ImageCheck::checkFile(writer->tempPath(), target))) {
            Logger::LogA(2, kTag, "download_failed|reason=not_image, size=%llu",
                         static_cast<unsigned long long>(writer->size()));
        }
        {
            std::lock_guard<std::mutex> lock(core->mutex);
            // A stopped transfer must not replace the target, so its temporary file is dropped and
            // no callback is posted.
            if (core->phase != Phase::Running) {
                writer->discard();
                return;
            }
        }
        const uint64_t size = writer->size();
        // Commit comes last, so until then the target keeps its previous content whatever fails.
        if (ok && !writer->commit()) {
            ok = false;
            Logger::LogA(2, kTag, "download_failed|reason=rename");
        }
        if (!ok) writer->discard();
        // Both counts are set before complete(), so the progress and finish callbacks see them
        // equal.
        if (ok) {
            std::lock_guard<std::mutex> lock(core->mutex);
            core->processed = size;
            core->total = size;
        }
        complete(core, ok);
    };
    if (!runTransfer(std::move(transfer), std::move(completion))) {
        // The completion does not run in this case, so the temporary file is discarded here. If
        // the cause was a stop, complete() does nothing.
        writer->discard();
        complete(core_, false);
        return false;
    }
    Logger::LogA(0, kTag, "download_start|original=%d", original_ ? 1 : 0);
    return true;
}
