#pragma once

#include <atomic>

#include "host/voice/VoiceTypes.h"

namespace ZefVoice {

// A filter that a stream calls for every block on its audio thread, while the filter is
// active. Active filters run in ascending priority; equal priorities run in the order they were
// added. Priority and activity may be changed from any thread; the next block sees the change.
// A new filter is inactive.
class ZefVoiceCaptureFilterBase {
public:
    virtual ~ZefVoiceCaptureFilterBase() = default;
    // One block: `length` bytes of 16-bit samples (the filter may change them) and the
    // block's record. The result is not used by the stream.
    virtual bool process(char* data, int length, captureDataInfo_t* info) = 0;
    // Called on the stream's thread before its first block after each start.
    virtual void onStreamStart() {}

    void setPriority(int priority) { priority_.store(priority, std::memory_order_relaxed); }
    int getPriority() const { return priority_.load(std::memory_order_relaxed); }
    void setActivate(bool active) { active_.store(active, std::memory_order_release); }
    bool isActivated() const { return active_.load(std::memory_order_acquire); }

private:
    std::atomic<int> priority_{0};
    std::atomic<bool> active_{false};
};

// The same for a playback stream: it sees each mixed block before it is played.
class ZefVoiceRenderFilterBase {
public:
    virtual ~ZefVoiceRenderFilterBase() = default;
    virtual void onStreamStart() {}
    virtual void process(char* data, int length, captureDataInfo_t* info) = 0;

    void setPriority(int priority) { priority_.store(priority, std::memory_order_relaxed); }
    int getPriority() const { return priority_.load(std::memory_order_relaxed); }
    void setActivate(bool active) { active_.store(active, std::memory_order_release); }
    bool isActivated() const { return active_.load(std::memory_order_acquire); }

private:
    std::atomic<int> priority_{0};
    std::atomic<bool> active_{false};
};

}  // namespace ZefVoice
