#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// Writing a downloaded file without ever leaving a partial one at its path: the bytes go to a
// fresh temporary file in the destination's folder (so the final rename stays on one file
// system), which replaces the destination only once it is complete and is removed otherwise.
namespace Net {

// True for an absolute path ("/" first) that names a file: no empty last element, no "." or
// ".." element, no NUL byte. Other paths are refused before anything is written.
bool isSafeLocalPath(const std::string& path);

class TempFileWriter {
public:
    explicit TempFileWriter(std::string destination);
    // Removes the temporary file unless commit() succeeded.
    ~TempFileWriter();
    TempFileWriter(const TempFileWriter&) = delete;
    TempFileWriter& operator=(const TempFileWriter&) = delete;

    // Creates the temporary file (mode 0600) beside the destination. False when the path is not
    // safe, the folder is missing or not writable.
    bool open();
    // Appends; false (and the writer is spoilt) when the file cannot take the bytes.
    bool write(const char* data, size_t size);
    // Closes the temporary file and renames it over the destination. False, with the temporary
    // file removed and the destination untouched, when anything failed.
    bool commit();
    // Closes and removes the temporary file; the destination stays as it was.
    void discard();

    const std::string& destination() const { return destination_; }
    // Empty until open() succeeded and again after commit() or discard().
    const std::string& tempPath() const { return tempPath_; }
    uint64_t size() const { return size_; }

private:
    std::string destination_;
    std::string tempPath_;
    int fd_ = -1;
    uint64_t size_ = 0;
    bool failed_ = false;
};

}  // namespace Net
