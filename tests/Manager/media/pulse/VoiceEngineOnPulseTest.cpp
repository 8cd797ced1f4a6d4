// The voice-engine manager on the voice library's PulseAudio backend, against a private sound
// server of the test's own, with another process playing into it.

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "Manager/media/VoiceEngineManager.h"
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

constexpr std::chrono::seconds kLimit(20);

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
    ASSERT_TRUE(host.config()->setUInt(Config::Ids::kDampenerPercentage, 50));

    const pid_t player =
        server->spawn({"paplay", "--raw", "--format=s16le", "--rate=24000", "--channels=1", "/dev/zero"});
    ASSERT_GT(player, 0);
    std::optional<PrivateSoundServer::SinkInput> input;
    const bool playing = eventually([&] { return (input = server->inputOf(player)).has_value(); }, kLimit);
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
    signals.clear();

    std::string module;
    ASSERT_EQ(server->run({"pactl", "load-module", "module-null-sink", "sink_name=zef_headset"}, &module), 0);
    EXPECT_TRUE(eventually([&] { return signals.count("PlaybackDeviceListUpdated") >= 1; }, kLimit));
    EXPECT_TRUE(host.host().voiceLibrary()->pulseBackend()->waitSettled(kLimit));
    EXPECT_TRUE(ZefTest::drainLogicThread());
    EXPECT_EQ(server->inputOf(player)->volume, full / 2);
    EXPECT_TRUE(server->inputOf(player)->mute);
    EXPECT_TRUE(manager->isDampenerMuted());
    EXPECT_EQ(signals.count("DampenerMuteStatusChanged"), 0u);

    runOnLogicThread([&] {
        manager->stopPlayback();
        manager->closeDeviceControl();
    });
    EXPECT_EQ(server->inputOf(player)->volume, full);
    EXPECT_FALSE(server->inputOf(player)->mute);
    manager.reset();
    while (!module.empty() && (module.back() == '\n' || module.back() == ' ')) module.pop_back();
    server->run({"pactl", "unload-module", module});
}

}  // namespace
