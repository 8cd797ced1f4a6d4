// The voice-engine manager on the voice library's PulseAudio backend, against a private sound
// server of the test's own, with another process playing into it.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Manager/media/VoiceEngineManager.h"
#include "host/basekit/Clock.h"
#include "host/basekit/TaskPool.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "host/voice/pulse/PulseBackend.h"
#include "runtime/ThreadNames.h"
#include "runtime/signal/NamedSignals.h"
#include "tests/support/PrivateSoundServer.h"
#include "tests/support/SignalRecorder.h"
#include "tests/support/TaskSync.h"
#include "tests/support/TestHost.h"

namespace {

using ZefTest::PrivateSoundServer;
using ZefTest::eventually;

// Upper bound handed to the waits on the sound server and on captured blocks.
constexpr std::chrono::seconds kLimit(20);
using namespace std::chrono_literals;

// Posts the work to the common logic thread, blocks until it has run, then drains that thread so
// that tasks the work posted there have run too. The event is shared and captured by value, so the
// task can still set it if the wait gives up first. The lambdas passed in capture by reference,
// which works because the caller stays blocked here.
void runOnLogicThread(const std::function<void()>& work) {
    auto done = std::make_shared<ZefTest::Event>();
    auto handle = ZefTaskManager::TaskPool::getInstance()->Run(
        {[work, done] {
             work();
             done->set();
         },
         "VoiceEngineOnPulse::run"},
        true, ZEF_THREADNAME_COMMON_LOGIC);
    ASSERT_TRUE(done->wait());
    ASSERT_TRUE(ZefTest::drainLogicThread());
}

// A new sink makes the server's device list change while playback runs: the dampener restarts,
// and another process's stream stays lowered and muted.
TEST(VoiceEngineOnPulse, DampeningAndMuteHoldAcrossADeviceListUpdate) {
    std::string whyNot;
    PrivateSoundServer* server = PrivateSoundServer::shared(&whyNot);
    if (!server) GTEST_SKIP() << "no private sound server: " << whyNot;
    ZefTest::TestHost host(ZefTest::TestHost::Audio{ZefVoice::VoiceBackend::Pulse, server->address()});
    ASSERT_EQ(host.host().voiceLibrary()->backend(), ZefVoice::VoiceBackend::Pulse);
    NamedSignalHolder named = createNamedSignals();
    ZefTest::SignalRecorder signals;
    ASSERT_TRUE(signals.record<void()>("PlaybackDeviceListUpdated"));
    ASSERT_TRUE(signals.record<void(bool, unsigned int)>("DampenerMuteStatusChanged"));
    // At 50 percent a stream of another process is expected at half its volume, for example 32768
    // where it played at 65536.
    ASSERT_TRUE(host.config()->setUInt(Config::Ids::kDampenerPercentage, 50));

    // /dev/zero has no end, so this stream stays on the server until the guard below stops the
    // process.
    const pid_t player =
        server->spawn({"paplay", "--raw", "--format=s16le", "--rate=24000", "--channels=1", "/dev/zero"});
    ASSERT_GT(player, 0);
    std::optional<PrivateSoundServer::SinkInput> input;
    // The stream shows up only after paplay has connected, hence the polling. The last reading
    // stays in input and supplies the volume from before the manager exists.
    const bool playing = eventually([&] { return (input = server->inputOf(player)).has_value(); }, kLimit);
    // Set up before the assertion on playing, so the process is stopped even when that assertion
    // ends the test early.
    std::unique_ptr<pid_t, void (*)(pid_t*)> stopPlayer(new pid_t(player), [](pid_t* p) {
        PrivateSoundServer::stop(*p);
        delete p;
    });
    ASSERT_TRUE(playing);
    const long full = input->volume;

    auto manager = std::make_unique<ZefCore::VoiceEngineManager>();
    runOnLogicThread([&] {
        manager->initialize();
        manager->openDeviceControl();
        manager->startPlayback();
        manager->setDampenerMute(true, 3);
    });
    ASSERT_EQ(server->inputOf(player)->volume, full / 2);
    ASSERT_TRUE(server->inputOf(player)->mute);
    // Signals from the set-up must not count: the zero expected for DampenerMuteStatusChanged
    // below covers the device change alone.
    signals.clear();

    // pactl prints the index of the loaded module, which is needed to unload it at the end.
    std::string module;
    ASSERT_EQ(server->run({"pactl", "load-module", "module-null-sink", "sink_name=zef_headset"}, &module), 0);
    // The order matters: first the signal that the list changed, then the backend at rest, then
    // the logic thread drained. Volumes read earlier could still be those from before the restart.
    EXPECT_TRUE(eventually([&] { return signals.count("PlaybackDeviceListUpdated") >= 1; }, kLimit));
    EXPECT_TRUE(host.host().voiceLibrary()->pulseBackend()->waitSettled(kLimit));
    EXPECT_TRUE(ZefTest::drainLogicThread());
    EXPECT_EQ(server->inputOf(player)->volume, full / 2);
    EXPECT_TRUE(server->inputOf(player)->mute);
    EXPECT_TRUE(manager->isDampenerMuted());
    EXPECT_EQ(signals.count("DampenerMuteStatusChanged"), 0u);

    // Stopping must give the other process its stream back at full volume and unmuted.
    runOnLogicThread([&] {
        manager->stopPlayback();
        manager->closeDeviceControl();
    });
    EXPECT_EQ(server->inputOf(player)->volume, full);
    EXPECT_FALSE(server->inputOf(player)->mute);
    // The manager goes before the sink is unloaded, so it does not see that second device change.
    manager.reset();
    while (!module.empty() && (module.back() == '\n' || module.back() == ' ')) module.pop_back();
    server->run({"pactl", "unload-module", module});
}

// Counts the blocks the manager hands on.
class BlockCounter : public ZefCore::IVoiceCaptureListener {
public:
    void onCaptureData(int, const char*, int, float) override { ++blocks; }
    void onCaptureStarted() override {}
    void onCaptureStopped() override {}
    // Atomic because the test polls it while capture callbacks raise it.
    std::atomic<int> blocks{0};
};

// The microphone volume of the server's source, in percent; -1 when it cannot be read.
int sourceVolume(PrivateSoundServer& server) {
    std::string out;
    if (server.run({"pactl", "get-source-volume", PrivateSoundServer::kSource}, &out) != 0) return -1;
    const size_t percent = out.find('%');
    if (percent == std::string::npos) return -1;
    // Walks back from the first percent sign over the digits before it: "32768 /  50% / -18.06 dB"
    // gives 50. A percent sign without digits gives -1 instead of making std::stoi throw.
    size_t start = percent;
    while (start > 0 && out[start - 1] >= '0' && out[start - 1] <= '9') --start;
    return start < percent ? std::stoi(out.substr(start, percent - start)) : -1;
}

// A quiet speaker for 3 s makes the automatic gain turn the source up; a muted microphone is no
// quiet speaker, however it was muted. The blocks come as the test feeds the source, and the test
// clock moves 20 ms per block, so the filter sees 3 s pass whatever the machine's speed.
TEST(VoiceEngineOnPulse, AMutedMicrophoneIsNeverTurnedUp) {
    std::string whyNot;
    PrivateSoundServer* server = PrivateSoundServer::shared(&whyNot);
    if (!server) GTEST_SKIP() << "no private sound server: " << whyNot;
    enum class Mute { Open, CaptureMute, SpeakingSwitch };
    // Every row builds its own clock, host and manager and puts the source back to 50 percent, so
    // no row inherits the gain of the one before.
    for (Mute row : {Mute::Open, Mute::CaptureMute, Mute::SpeakingSwitch}) {
        SCOPED_TRACE(static_cast<int>(row));
        Clock::TestClock clock;
        ZefTest::TestHost host(ZefTest::TestHost::Audio{ZefVoice::VoiceBackend::Pulse, server->address()});
        ASSERT_EQ(host.host().voiceLibrary()->backend(), ZefVoice::VoiceBackend::Pulse);
        NamedSignalHolder named = createNamedSignals();
        ZefTest::SignalRecorder signals;
        ASSERT_TRUE(signals.record<void(int, unsigned int)>("CaptureVolumeUpdated"));
        ASSERT_EQ(server->run({"pactl", "set-default-source", PrivateSoundServer::kSource}), 0);
        ASSERT_EQ(server->run({"pactl", "set-source-volume", PrivateSoundServer::kSource, "50%"}), 0);
        ASSERT_EQ(sourceVolume(*server), 50);

        auto manager = std::make_unique<ZefCore::VoiceEngineManager>();
        BlockCounter counter;
        manager->setCaptureListener(&counter);
        runOnLogicThread([&] {
            manager->initialize();
            manager->openVoiceEngine();
            manager->startCapture();
            if (row == Mute::CaptureMute) manager->setCaptureMute(true, 0);
            // This row expects the same as a capture mute: no volume update and a source still at
            // 50 percent.
            if (row == Mute::SpeakingSwitch) manager->enableSpeaking(true);
        });
        signals.clear();

        // One block is a fiftieth of a second, 20 ms: at 48000 Hz that would be 960 samples. 300
        // Hz fits six whole periods into it.
        constexpr size_t kBlockSamples = PrivateSoundServer::kSourceRate / 50;
        std::vector<int16_t> quiet(kBlockSamples);
        for (size_t i = 0; i < quiet.size(); ++i)  // whole periods of 300 Hz: blocks join in phase
            quiet[i] = static_cast<int16_t>(
                std::lround(2000 * std::sin(2 * M_PI * 300.0 * static_cast<double>(i) / PrivateSoundServer::kSourceRate)));
        // 150 blocks of 20 ms make the 3 s. Each round feeds one block, waits until the listener
        // has it, moves the clock and drains the logic thread, so audio and time advance in step.
        for (int block = 1; block <= 150; ++block) {
            ASSERT_TRUE(server->feed(quiet));
            ASSERT_TRUE(eventually([&] { return counter.blocks.load() >= block; }, kLimit)) << "block " << block;
            clock.advance(20ms);
            ASSERT_TRUE(ZefTest::drainLogicThread());
        }

        const size_t updates = signals.count("CaptureVolumeUpdated");
        if (row == Mute::Open) {
            EXPECT_GT(updates, 0u);
            EXPECT_GT(sourceVolume(*server), 50);
        } else {
            EXPECT_EQ(updates, 0u);
            EXPECT_EQ(sourceVolume(*server), 50);
        }
        runOnLogicThread([&] {
            manager->enableSpeaking(false);
            manager->stopCapture();
            manager->closeVoiceEngine();
        });
        // The counter is declared after the manager and would be destroyed before it at the end of
        // the scope, so the manager lets go of the listener and is destroyed first.
        manager->setCaptureListener(nullptr);
        manager.reset();
    }
}

}  // namespace
