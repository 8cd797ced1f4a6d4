#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "Manager/social/UserInfoManager.h"
#include "host/basekit/LoggerControl.h"
#include "tests/support/LogCapture.h"

namespace UserInfoTest {

using namespace std::chrono_literals;

// The real manager, with the queueing operations recorded instead of carried out, so that
// tests see what the cache asked to be fetched.
class ObservedUserInfoManager : public ZefCore::UserInfoManager {
public:
    void sendUpdateUserBasicInfoListRequest(const std::vector<uint64_t>& uids) override { add("basic", uids); }
    void sendUpdateUserZefInfoListRequest(const std::vector<uint64_t>& uids) override { add("zef", uids); }
    void sendUpdateUserKezInfoListRequest(const std::vector<uint64_t>& uids) override { add("kez", uids); }

    // "kind:uid uid ...", one per call, in order.
    std::vector<std::string> queued() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return queued_;
    }
    void clearQueued() {
        std::lock_guard<std::mutex> lock(mutex_);
        queued_.clear();
    }

private:
    void add(const std::string& kind, const std::vector<uint64_t>& uids) {
        std::string text = kind + ":";
        for (size_t i = 0; i < uids.size(); ++i) text += (i ? " " : "") + std::to_string(uids[i]);
        std::lock_guard<std::mutex> lock(mutex_);
        queued_.push_back(text);
    }
    mutable std::mutex mutex_;
    std::vector<std::string> queued_;
};

// Waits until `log` holds at least `count` lines containing `text`.
// The typed handlers' trace lines, which these tests wait for, are formatted while it lives.
struct TraceLines {
    TraceLines() { Logger::enableTrace(true); }
    ~TraceLines() { Logger::enableTrace(false); }
    TraceLines(const TraceLines&) = delete;
    TraceLines& operator=(const TraceLines&) = delete;
};

inline bool waitForLog(const ZefTest::LogCapture& log, const std::string& text, size_t count = 1,
                       std::chrono::milliseconds timeout = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (log.count(text) < count) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

}  // namespace UserInfoTest
