/*
 * Collects bytes in a temporary file and puts it in place of the destination with one rename. The
 * order of calls is open(), write() as often as needed, then commit() or discard(); fd_ and
 * tempPath_ record how far that has come, and each step checks them.
 */
#include "host/net/TempFileWriter.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

namespace Net {

bool isSafeLocalPath(const std::string& path) {
    if (path.empty() || path[0] != '/' || path.back() == '/') return false;
    if (path.find('\0') != std::string::npos) return false;
    // Starts behind the leading slash and cuts out one element per round: "/a/../b" gives "a",
    // then "..", and is refused there.
    size_t start = 1;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos) end = path.size();
        const std::string element = path.substr(start, end - start);
        if (element == "." || element == "..") return false;
        start = end + 1;
    }
    return true;
}

TempFileWriter::TempFileWriter(std::string destination) : destination_(std::move(destination)) {}

TempFileWriter::~TempFileWriter() { discard(); }

bool TempFileWriter::open() {
    // Refuses a second open() while a temporary file exists; after commit() or discard() both
    // members are clear again.
    if (fd_ >= 0 || !tempPath_.empty()) return false;
    if (!isSafeLocalPath(destination_)) return false;
    const size_t slash = destination_.rfind('/');
    // A fixed short name: a long destination name must not push the temporary one over the
    // file system's name limit.
    std::string pattern = destination_.substr(0, slash + 1) + ".zefdl-XXXXXX";
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    // mkostemp writes the chosen name over the X's, so it needs this writable, NUL-terminated
    // copy.
    const int fd = ::mkostemp(buffer.data(), O_CLOEXEC);
    if (fd < 0) return false;
    fd_ = fd;
    tempPath_ = buffer.data();
    size_ = 0;
    failed_ = false;
    return true;
}

bool TempFileWriter::write(const char* data, size_t size) {
    if (fd_ < 0 || failed_) return false;
    while (size > 0) {
        const ssize_t written = ::write(fd_, data, size);
        if (written < 0) {
            if (errno == EINTR) continue;
            failed_ = true;
            return false;
        }
        // A short write goes on with the rest: with 4 of 10 bytes taken, the next round offers 6
        // from data + 4.
        data += written;
        size -= static_cast<size_t>(written);
        size_ += static_cast<uint64_t>(written);
    }
    return true;
}

bool TempFileWriter::commit() {
    if (fd_ < 0 || failed_) {
        discard();
        return false;
    }
    const int closed = ::close(fd_);
    // Cleared whatever close() returned, so discard() cannot close a descriptor number that has
    // since been reused.
    fd_ = -1;
    if (closed != 0 || ::rename(tempPath_.c_str(), destination_.c_str()) != 0) {
        ::unlink(tempPath_.c_str());
        tempPath_.clear();
        return false;
    }
    tempPath_.clear();
    return true;
}

void TempFileWriter::discard() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!tempPath_.empty()) {
        ::unlink(tempPath_.c_str());
        tempPath_.clear();
    }
}

}  // namespace Net
