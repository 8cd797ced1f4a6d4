/*
 * Gives the voice tests a host with a simulated voice world and a way to record what captured
 * blocks pass through. Handlers and filters append to one shared Journal, so a test can read the
 * order in which they met a block. The fixture fetches its objects from the host's registry by
 * key, and the tests steer devices and time through its world and clock.
 */
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/basekit/Clock.h"
#include "host/linkhub/Keys.h"
#include "host/linkhub/ObjBase.h"
#include "host/voice/IAudioDampener.h"
#include "host/voice/IVoiceDeviceManager.h"
#include "host/voice/IZefAudioCapture.h"
#include "host/voice/IZefAudioRender.h"
#include "host/voice/sim/SimWorld.h"
#include "tests/support/TestHost.h"

namespace VoiceTest {

using namespace std::chrono_literals;
using ZefVoice::sim::DeviceKind;
using ZefVoice::sim::guidOf;

// One block as a handler or filter saw it.
struct Seen {
    // The filter's own name, or "handler" for the data handler.
    std::string who;
    int tag = 0;
    size_t bytes = 0;
    ZefVoice::captureDataInfo_t info;
};

// Everything the blocks met, in the order they met it.
class Journal {
public:
    void add(Seen s) {
        std::lock_guard<std::mutex> lock(mutex_);
        seen_.push_back(std::move(s));
    }
    std::vector<Seen> seen() const {
        std::lock_guard<std::mutex> lock(mutex_);
        // Returns a copy, so a test can walk through it while blocks are still being added.
        return seen_;
    }
    std::vector<Seen> of(const std::string& who) const {
        std::vector<Seen> out;
        // Calls seen() without holding the lock itself; std::mutex is not recursive, so locking
        // here as well would hang.
        for (const auto& s : seen())
            if (s.who == who) out.push_back(s);
        return out;
    }

private:
    mutable std::mutex mutex_;
    std::vector<Seen> seen_;
};

class RecordingHandler : public ZefVoice::IZefCaptureDataHandler {
public:
    explicit RecordingHandler(std::shared_ptr<Journal> journal) : journal_(std::move(journal)) {}
    void onCaptureData(int tag, const ZefVoice::BlockPtr& block, ZefVoice::captureDataInfo_t& info) override {
        // The record is copied at the moment of the call, so later changes to info do not alter
        // the entry.
        journal_->add(Seen{"handler", tag, block->size(), info});
    }

private:
    std::shared_ptr<Journal> journal_;
};

class RecordingFilter : public ZefVoice::ZefVoiceCaptureFilterBase {
public:
    // Priority and activity are fixed here, before the filter is handed to a stream.
    RecordingFilter(std::string name, std::shared_ptr<Journal> journal, int priority, bool active = true)
        : name_(std::move(name)), journal_(std::move(journal)) {
        setPriority(priority);
        setActivate(active);
    }
    bool process(char*, int length, ZefVoice::captureDataInfo_t* info) override {
        journal_->add(Seen{name_, 0, static_cast<size_t>(length), *info});
        return true;
    }

private:
    std::string name_;
    std::shared_ptr<Journal> journal_;
};

// A host with the simulated voice library, paced by a test clock.
class VoiceWorldTest : public ::testing::Test {
protected:
    // A new stream is made only when none is held; otherwise the held one comes back. Null means
    // that the key has no object.
    std::shared_ptr<ZefVoice::IZefAudioCapture> newCapture() {
        return Framework::GetObjBase()->getObject<ZefVoice::IZefAudioCapture>(Keys::kAudioCapture);
    }
    std::shared_ptr<ZefVoice::IZefAudioRender> newRender() {
        return Framework::GetObjBase()->getObject<ZefVoice::IZefAudioRender>(Keys::kAudioRender);
    }
    std::shared_ptr<ZefVoice::IVoiceDeviceManager> deviceManager() {
        return Framework::GetObjBase()->getObject<ZefVoice::IVoiceDeviceManager>(Keys::kVoiceDeviceManager);
    }
    std::shared_ptr<ZefVoice::IAudioDampener> dampener() {
        return Framework::GetObjBase()->getObject<ZefVoice::IAudioDampener>(Keys::kAudioDampener);
    }
    GUID mic() const { return world->current(DeviceKind::Capture); }

    Clock::TestClock clock;  // first: streams started in a test are paced by it
    ZefTest::TestHost host;
    // Has to stay below host, because members are initialised in the order of declaration.
    std::shared_ptr<ZefVoice::sim::SimWorld> world = host.voiceWorld();
};

// One channel at 24000 samples a second, so a 20 ms block has 480 samples or 960 bytes.
inline const ZefVoice::AudioFormat kRow7{24000, 1, 1, 1, -1, 40};

}  // namespace VoiceTest
