#pragma once

// What the fuzz targets that drive the module's managers share: one host layer for the whole
// process, the module's named signals, and a watch on the log that turns a fault into a crash.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "tests/support/TestHost.h"

namespace ZefFuzz {

// The host layer in a temporary folder, set up at the first call and kept for the process (every
// input runs on it). Log lines go to its log file only. A line that reports a fault -- a task or
// a handler that threw, a failed thread or lifetime check -- aborts, so the fuzzer sees it.
ZefTest::TestHost& host();

// Empties every table of the host's database, so that each input starts from the same store.
void clearDatabase();

// Runs `work` on the logic thread and waits for it (at once when called there).
void onLogicThread(const std::function<void()>& work);

// Reads an input front to back; past its end every read gives zeros or nothing.
class Input {
public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return pos_ >= size_; }
    uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    uint32_t u16() { return static_cast<uint32_t>(byte()) | (static_cast<uint32_t>(byte()) << 8); }
    // At most `count` bytes.
    std::string bytes(size_t count);
    // A string of at most 65535 bytes, its length first (two bytes, little-endian).
    std::string text() { return bytes(u16()); }
    std::string rest() { return bytes(size_ - pos_); }

private:
    const uint8_t* data_;
    size_t size_;
    size_t pos_ = 0;
};

}  // namespace ZefFuzz
