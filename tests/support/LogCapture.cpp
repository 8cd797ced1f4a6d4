/*
 * Registers a Logger sink for as long as the object lives and copies each log line into a vector
 * under a mutex, so tests can take a snapshot or count substring matches while other threads log.
 */
#include "tests/support/LogCapture.h"

#include "host/basekit/Logger.h"

namespace ZefTest {

LogCapture::LogCapture() {
    sinkId_ = Logger::addSink([this](int level, const std::string& tag, const std::string& message) {
        std::lock_guard<std::mutex> lock(mutex_);
        lines_.push_back(Line{level, tag, message});
    });
}

// The sink's lambda captures this, so it has to be unregistered before the members go.
LogCapture::~LogCapture() { Logger::removeSink(sinkId_); }

std::vector<LogCapture::Line> LogCapture::lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
}

size_t LogCapture::count(const std::string& text) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const Line& line : lines_) {
        if (line.message.find(text) != std::string::npos) ++n;
    }
    return n;
}

void LogCapture::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    lines_.clear();
}

}  // namespace ZefTest
