#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

namespace ZefTest {

// Records every log line written while it lives, for assertions on the system's event words.
class LogCapture {
public:
    struct Line {
        int level;
        std::string tag;
        std::string message;
    };

    LogCapture();
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Line> lines() const;
    // Lines whose message contains `text`.
    size_t count(const std::string& text) const;
    bool contains(const std::string& text) const { return count(text) != 0; }
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<Line> lines_;
    uint64_t sinkId_;
};

}  // namespace ZefTest
