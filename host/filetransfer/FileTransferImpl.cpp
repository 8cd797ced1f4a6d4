/*
 * Runs the common part of one file transfer: its settings, its start, its end and the callbacks.
 * The state lives in a shared Core guarded by its mutex, so a completion or a queued callback job
 * can hold it independently of the transfer object. The phase goes from Idle to Running by
 * claimStart(), then to Ended by complete(); stop() moves it to Stopped from any phase. The phase
 * decides which of complete() and stop() takes effect when they race.
 */
#include "host/filetransfer/FileTransferImpl.h"

#include <cstring>

#include <openssl/crypto.h>

#include "host/filetransfer/TransferEngine.h"

namespace FileSender {
void clearToken(UserInfo& user) { OPENSSL_cleanse(user.userToken, sizeof(user.userToken)); }
}  // namespace FileSender

// Covers a Core that goes without complete() or stop() having wiped the token.
FileTransferImpl::Core::~Core() { FileSender::clearToken(user); }

FileTransferImpl::FileTransferImpl(const FileSender::UserInfo& user, std::string server)
    : core_(std::make_shared<Core>()) {
    // The Core gets its own copy of the whole block, so wiping the token later does not touch the
    // caller's.
    std::memcpy(&core_->user, &user, sizeof(user));
    core_->server = std::move(server);
    core_->self = this;
}

// Queued jobs hand out the raw `self` pointer, so they must be cancelled before the object goes.
FileTransferImpl::~FileTransferImpl() { stop(); }

void FileTransferImpl::setFileSource(FileSender::From from) {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->from = from;
}

void FileTransferImpl::setFileType(FileSender::Type type) {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->type = type;
}

void FileTransferImpl::setFilePath(const std::wstring& path) {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->filePath = path;
}

void FileTransferImpl::setFileid(const std::string& fileid) {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->fileid = fileid;
}

void FileTransferImpl::setOnProgressCallback(Callback callback) {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->onProgress = std::move(callback);
}

void FileTransferImpl::setOnErrorCallback(Callback callback) {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->onError = std::move(callback);
}

void FileTransferImpl::setOnFinishCallback(Callback callback) {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->onFinish = std::move(callback);
}

void FileTransferImpl::setHttpLimits(const Net::HttpLimits& limits) {
    std::lock_guard<std::mutex> lock(core_->mutex);
    core_->limits = limits;
    // Certificate checking stays on whatever the caller's limits say.
    core_->limits.verifyTls = true;
}

std::string FileTransferImpl::fileid() const {
    std::lock_guard<std::mutex> lock(core_->mutex);
    return core_->fileid;
}

std::wstring FileTransferImpl::filePath() const {
    std::lock_guard<std::mutex> lock(core_->mutex);
    return core_->filePath;
}

uint64_t FileTransferImpl::processed() const {
    std::lock_guard<std::mutex> lock(core_->mutex);
    return core_->processed;
}

uint64_t FileTransferImpl::total() const {
    std::lock_guard<std::mutex> lock(core_->mutex);
    return core_->total;
}

void FileTransferImpl::stop() {
    Net::HttpTransferRunner::TransferId transfer = 0;
    {
        std::lock_guard<std::mutex> lock(core_->mutex);
        // Makes repeated calls harmless, such as an explicit stop() followed by the destructor.
        if (core_->phase == Phase::Stopped) return;
        core_->phase = Phase::Stopped;
        // From Stopped no phase leads back to Running, so the token has no further use.
        FileSender::clearToken(core_->user);
        transfer = core_->transfer;
    }
    // Outside the lock: the worker may be inside this transfer's completion, which takes it.
    FileTransfer::TransferEngine& engine = FileTransfer::TransferEngine::instance();
    // An id of 0 means that no transfer was handed to the runner.
    if (transfer != 0) engine.runner().cancel(transfer);
    // The Core's address is the key complete() posts under, so this drops this transfer's jobs and
    // no other's.
    engine.callbacks().cancel(core_.get());
}

bool FileTransferImpl::claimStart() {
    std::lock_guard<std::mutex> lock(core_->mutex);
    // Test and change happen under one lock, so of two concurrent starts one wins; an object that
    // has ended or been stopped cannot be started again.
    if (core_->phase != Phase::Idle) return false;
    core_->phase = Phase::Running;
    return true;
}

bool FileTransferImpl::runTransfer(std::unique_ptr<Net::HttpTransfer> transfer,
                                   Net::HttpTransferRunner::Completion completion) {
    std::lock_guard<std::mutex> lock(core_->mutex);
    // A stop() between claimStart() and here has set Stopped, and the request is then not sent.
    if (core_->phase != Phase::Running) return false;
    // The lock is held until the id is stored: a stop() arriving meanwhile waits and then finds
    // the id to cancel.
    core_->transfer = FileTransfer::TransferEngine::instance().runner().start(std::move(transfer), std::move(completion));
    // On false after a failed start the phase is still Running, so complete() can report the
    // failure.
    return core_->transfer != 0;
}

void FileTransferImpl::complete(const std::shared_ptr<Core>& core, bool success) {
    std::lock_guard<std::mutex> lock(core->mutex);
    // Drops a completion that comes after stop() and a second one for the same transfer, so a
    // result is reported at most once.
    if (core->phase != Phase::Running) return;
    core->phase = Phase::Ended;
    FileSender::clearToken(core->user);
    // The callbacks are copied now, so one set later is not called. Success gives a last progress
    // call and then finish; failure gives the error call alone.
    Callback progress = success ? core->onProgress : Callback();
    Callback last = success ? core->onFinish : core->onError;
    // Posted under the lock, so stop() either sees the transfer running or drops this post.
    // The job holds the core, never the transfer object, which its owner may drop inside.
    FileTransfer::TransferEngine::instance().callbacks().post(core.get(), [core, progress, last] {
        if (progress) progress(core->self);
        if (last) last(core->self);
    });
}
