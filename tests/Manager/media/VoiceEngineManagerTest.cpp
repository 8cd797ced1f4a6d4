/*
 * Drives VoiceEngineManager against a simulated voice library and judges it by what leaves it:
 * recorded named signals, the simulator's text log of calls, stored config values and device
 * state. The fixture's make() builds a manager, run() puts calls on the logic thread and waits,
 * and advance() moves the test clock so that streams deliver blocks. World, config and signal
 * recorder live for a whole test while managers may be replaced inside it, so counts and stored
 * values add up across rows unless cleared. Configuration a manager should find at its start has
 * to be written before make() or the first open.
 */
#include "Manager/media/VoiceEngineManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "Manager/account/SettingsManager.h"
#include "host/basekit/Clock.h"
#include "host/basekit/TaskPool.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "host/framework/NamedSigslot.h"
#include "host/framework/SignalManager2.h"
#include "host/linkhub/Keys.h"
#include "host/linkhub/ObjBase.h"
#include "host/uibase/VoiceGuidText.h"
#include "host/voice/VoiceConfig.h"
#include "host/voice/sim/SimWorld.h"
#include "runtime/ObjectGetters.h"
#include "runtime/ThreadNames.h"
#include "runtime/load/Registration.h"
#include "runtime/router/NetworkRouterManager.h"
#include "runtime/signal/NamedSignals.h"
#include "host/cipherkit/CryptUtil.h"
#include "tests/support/LogCapture.h"
#include "tests/support/NamedSleeper.h"
#include "tests/support/TempDir.h"
#include "tests/support/SignalRecorder.h"
#include "tests/support/TaskSync.h"
#include "tests/support/TestHost.h"

namespace {

using namespace std::chrono_literals;
using ZefCore::VoiceEngineManager;
using ZefVoice::sim::Boost;
using ZefVoice::sim::DeviceKind;
using ZefVoice::sim::ObjectKind;
using ZefVoice::sim::Source;
namespace Ids = Config::Ids;
using Strings = std::vector<std::string>;

// Records what the manager hands it; can hold a call until released.
class Listener : public ZefCore::IVoiceCaptureListener {
public:
    // One record per onCaptureData call. The last field is a snapshot taken during the call: how
    // many playback pushes the world's log already held when the listener was reached.
    struct Block {
        int tag;
        int length;
        float gain;
        int peak;
        bool onLogicThread;
        size_t playbackPushesBefore;
    };
    void onCaptureData(int tag, const char* data, int length, float gain) override {
        int peak = 0;
        // Reads 16-bit little-endian samples and keeps the largest magnitude; bytes 0x40 0x1f give
        // 0x1f40, which is 8000. The bound i + 1 < length skips an odd last byte, and empty data
        // leaves the peak at 0. Widening to int before abs lets -32768 become 32768 without
        // overflow.
        for (int i = 0; i + 1 < length; i += 2) {
            const int16_t sample = static_cast<int16_t>(static_cast<uint8_t>(data[i]) | (static_cast<uint8_t>(data[i + 1]) << 8));
            peak = std::max(peak, std::abs(static_cast<int>(sample)));
        }
        const bool logic = ZefTaskManager::TaskPool::getInstance()->IsInThread(ZEF_THREADNAME_COMMON_LOGIC);
        // Taken before the mutex, so the counter, which goes into the world's log, never runs
        // under this listener's lock. A test that sets no counter records 0.
        const size_t pushes = pushCounter ? pushCounter() : 0;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            blocks_.push_back({tag, length, gain, peak, logic, pushes});
        }
        // The block is stored and the mutex released before the call parks here, so blocks() can
        // still be read from the test thread while the call is held. The finished flag is set
        // after the release, which makes it proof that the call ran to its end.
        if (hold) {
            entered.set();
            release.wait();
            finished = true;
        }
    }
    void onCaptureStarted() override { ++started; }
    void onCaptureStopped() override { ++stopped; }
    std::vector<Block> blocks() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return blocks_;
    }

    std::atomic<int> started{0};
    std::atomic<int> stopped{0};
    // A plain function object that the capture callback reads without a lock, so it has to be set
    // before the listener is handed to the manager.
    std::function<size_t()> pushCounter;
    std::atomic<bool> hold{false};
    ZefTest::Event entered;
    ZefTest::Event release;
    std::atomic<bool> finished{false};

private:
    mutable std::mutex mutex_;
    std::vector<Block> blocks_;
};

// GUIDs from here differ in byte 15 alone, which is also the byte listed() prints, so guidOf(3)
// shows up as 3 in the expected device lists.
GUID guidOf(uint8_t last) {
    GUID g;
    g.bytes[0] = 0xaa;
    g.bytes[15] = last;
    return g;
}

// The manager on the simulated voice library, the real store and the real settings manager;
// the clock is the test clock, which paces the simulated streams.
class VoiceEngineTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Reset here and again in TearDown, because the voice configuration is reached through
        // free functions and not through the fixture; a default boost set by one test must not be
        // there for the next.
        ZefVoice::voiceConfigReset();
        mic = world->current(DeviceKind::Capture);
        speaker = world->current(DeviceKind::Render);
        // Holding the pointer keeps the settings manager alive between calls, so a test can read
        // its settings afterwards. ChangesApplyWithoutASettingsManager has to drop this hold
        // before the lookup gives null.
        settingsHold_ = getSettingsManager();
        ASSERT_TRUE(settingsHold_);
        // Signals are recorded by name together with their argument types. The groups here cover
        // the eight announcements of a first open, plus the boost and speaking signals; the
        // dampener's signals are added by the tests that need them.
        for (const char* name : {"CaptureDeviceListUpdated", "CaptureDeviceChange", "PlaybackDeviceListUpdated",
                                 "PlaybackDeviceChange"}) {
            ASSERT_TRUE(signals.record<void()>(name));
        }
        for (const char* name : {"CaptureVolumeUpdated", "PlaybackVolumeUpdated"}) {
            ASSERT_TRUE(signals.record<void(int, unsigned int)>(name));
        }
        for (const char* name : {"CaptureMuteStatusChanged", "PlaybackMuteStatusChanged"}) {
            ASSERT_TRUE(signals.record<void(bool, unsigned int)>(name));
        }
        ASSERT_TRUE(signals.record<void(int, unsigned int, bool)>("BoostValueChanged"));
        ASSERT_TRUE(signals.record<void(bool, bool)>("EnableSpeaking"));
    }
    void TearDown() override {
        manager.reset();
        ZefVoice::voiceConfigReset();
    }

    // When a manager already exists, the new one is constructed first and the old one destroyed by
    // the assignment, so the two overlap for a moment. Tests that must not have that call
    // manager.reset() beforehand. Passing false leaves initialize() to the caller, who can then
    // change what it will find.
    void make(bool initialize = true) {
        manager = std::make_unique<VoiceEngineManager>();
        if (initialize) run([this] { manager->initialize(); });
    }
    // Runs `work` on the logic thread and waits for it and for what it posted there.
    void run(const std::function<void()>& work) {
        // The event is shared with the task and the work is copied into it, so a task that starts
        // after the wait has given up still has both.
        auto done = std::make_shared<ZefTest::Event>();
        auto handle = ZefTaskManager::TaskPool::getInstance()->Run(
            {[work, done] {
                 work();
                 done->set();
             },
             "VoiceEngineTest::run"},
            true, ZEF_THREADNAME_COMMON_LOGIC);
        ASSERT_TRUE(done->wait());
        ASSERT_TRUE(ZefTest::drainLogicThread());
    }
    // Moves the test clock block by block and lets the logic thread handle what the streams posted.
    void advance(std::chrono::milliseconds by) {
        // Steps of 20 ms match the length of one stream block, and draining after each step has
        // the blocks handled one at a time instead of in a burst. 300 ms makes 15 steps; a time
        // that is no multiple is rounded up, so 50 ms would move the clock by 60.
        for (auto left = by; left.count() > 0; left -= 20ms) {
            clock.advance(20ms);
            ASSERT_TRUE(ZefTest::drainLogicThread());
        }
    }
    std::shared_ptr<Config::IZefConfig> config() { return host.config(); }
    // Matches at the start of a log entry and keeps the order, for checks of a whole sequence.
    // countCalls() below matches anywhere in the entry and gives a number.
    Strings calls(const std::string& prefix) {
        Strings out;
        for (const std::string& c : world->calls()) {
            if (c.compare(0, prefix.size(), prefix) == 0) out.push_back(c);
        }
        return out;
    }
    size_t countCalls(const std::string& text) {
        const Strings all = world->calls();
        return static_cast<size_t>(std::count_if(all.begin(), all.end(), [&](const std::string& c) {
            return c.find(text) != std::string::npos;
        }));
    }
    // Gives -1 both for an unknown device and for one without a hardware boost, so a missing boost
    // can't be mistaken for level 0.
    int deviceBoostLevel(const GUID& device) {
        auto d = world->device(DeviceKind::Capture, device);
        return d && d->boost ? d->boost->level : -1;
    }

    Clock::TestClock clock;  // first: it paces the streams
    ZefTest::TestHost host;
    // Initialised from the host, so it has to stay declared below it. Tests script devices,
    // failures and processes through it and read back the call log and the created and destroyed
    // counts.
    std::shared_ptr<ZefVoice::sim::SimWorld> world = host.voiceWorld();
    NamedSignalHolder named_ = createNamedSignals();
    // The settings manager's synced-request node looks for the router.
    std::shared_ptr<void> routerClass_ =
        ZefCore::registerModuleClass<ZefCore::INetworkRouterManager, ZefCore::NetworkRouterManager>(
            Keys::kNetworkRouterManager);
    std::shared_ptr<void> settingsClass_ =
        ZefCore::registerModuleClass<ZefCore::ISettingsManager, ZefCore::SettingsManager>(Keys::kSettingsManager);
    std::shared_ptr<ZefCore::ISettingsManager> settingsHold_;
    ZefTest::SignalRecorder signals;
    GUID mic;
    GUID speaker;
    // Declared last and therefore destroyed first, while the clock, the world and the registered
    // classes it works with still exist.
    std::unique_ptr<VoiceEngineManager> manager;
};

// --- Holders and the engine open ------------------------------------------------------------------

TEST_F(VoiceEngineTest, HoldersOpenTheEngineOnceEachAndTheLastCloseRestoresTheBoost) {
    // The boost's numbers are minimum, maximum, step and level. The device starts at level 12, the
    // stored 100 % raises it to 30 at the open, and the last close has to bring the 12 back.
    world->setBoost(mic, Boost{0, 30, 10, 12});
    ASSERT_TRUE(config()->setInt(Ids::kMicBoostValue, 100));
    make();
    // Starts at -1 so that a handler that never ran can be told from one that ran and saw no
    // capture.
    std::atomic<int> capturingSeen{-1};
    nsNamedSigslot::ObjectContainer<nsNamedSigslot::ObjectBase> handler;
    handler.add(SingletonT<Framework::SignalManager2>::getInstance()->connect<void()>(
        NamedSignals::CaptureDeviceChange::name, [&] { capturingSeen = manager->isCaptureStarted() ? 1 : 0; },
        "VoiceEngineTest::onDeviceChange"));

    // This first holder creates the device manager and the dampener and sends eight announcements,
    // the four for capture before the four for playback.
    run([this] { manager->openDeviceControl(); });
    EXPECT_EQ(world->created(ObjectKind::DeviceManager), 1);
    EXPECT_EQ(world->created(ObjectKind::Dampener), 1);
    EXPECT_EQ(signals.sequence(),
              (Strings{"CaptureDeviceListUpdated", "CaptureDeviceChange", "CaptureVolumeUpdated",
                       "CaptureMuteStatusChanged", "PlaybackDeviceListUpdated", "PlaybackDeviceChange",
                       "PlaybackVolumeUpdated", "PlaybackMuteStatusChanged"}));
    // The second value is the source a setter was given; 0 marks an announcement the manager makes
    // by itself.
    EXPECT_EQ(signals.calls<void(int, unsigned int)>("CaptureVolumeUpdated")[0], std::make_tuple(100, 0u));
    EXPECT_EQ(capturingSeen.load(), 0);  // a handler may ask the manager: nothing is locked
    EXPECT_EQ(deviceBoostLevel(mic), 30);  // 100 % of the range
    EXPECT_TRUE(manager->isMicBoostSupported());

    signals.clear();
    // The voice engine becomes a second holder before device control lets go, so the devices stay
    // open throughout: no signal, nothing destroyed, boost untouched. The repeated calls show that
    // a holder is a flag and not a count.
    run([this] {
        manager->openVoiceEngine();
        manager->openVoiceEngine();  // the holder is set already
        manager->closeDeviceControl();
        manager->closeDeviceControl();  // unmatched
    });
    EXPECT_TRUE(signals.sequence().empty());
    EXPECT_EQ(world->destroyed(ObjectKind::DeviceManager), 0);
    EXPECT_EQ(deviceBoostLevel(mic), 30);

    // One close is enough although the voice engine was opened twice. It was the last holder left,
    // so the device manager and the dampener go and the boost returns to 12.
    run([this] { manager->closeVoiceEngine(); });
    EXPECT_EQ(world->destroyed(ObjectKind::DeviceManager), 1);
    EXPECT_EQ(world->destroyed(ObjectKind::Dampener), 1);
    EXPECT_EQ(deviceBoostLevel(mic), 12);
    EXPECT_EQ(countCalls("damp#1.stop()"), 1u);

    // A second first open asks again and announces again.
    run([this] { manager->startAudioTest(); });
    EXPECT_EQ(world->created(ObjectKind::DeviceManager), 2);
    EXPECT_EQ(signals.count("PlaybackMuteStatusChanged"), 1u);
    run([this] { manager->stopAudioTest(); });
    EXPECT_EQ(world->destroyed(ObjectKind::DeviceManager), 2);
    handler.release();
}

TEST_F(VoiceEngineTest, FirstOpenWithoutADeviceManagerStillAnnouncesTheCachedValues) {
    // The two stored volumes have different types, unsigned for capture and signed for playback. A
    // value written with the other type would be read as absent.
    ASSERT_TRUE(config()->setUInt(Ids::kCapturerVolume, 64));
    ASSERT_TRUE(config()->setInt(Ids::kPlaybackVolume, 33));
    make();
    // The factory now returns null, so the open finds no device manager. The eight announcements
    // still come, with the levels initialize() had read from the store: 64 and 33.
    std::shared_ptr<void> none = Framework::GetObjBase()->registerClass(
        Keys::kVoiceDeviceManager, []() -> void* { return nullptr; }, [](void*) {});
    run([this] { manager->openVoiceEngine(); });
    EXPECT_EQ(signals.sequence().size(), 8u);
    EXPECT_EQ(signals.calls<void(int, unsigned int)>("CaptureVolumeUpdated")[0], std::make_tuple(64, 0u));
    EXPECT_EQ(signals.calls<void(int, unsigned int)>("PlaybackVolumeUpdated")[0], std::make_tuple(33, 0u));
    // Without a device manager a capture request leaves nothing running, and the close afterwards
    // must cope with an engine that never really opened.
    run([this] { manager->startCapture(); });
    EXPECT_FALSE(manager->isCaptureStarted());
    run([this] { manager->closeVoiceEngine(); });
}

TEST_F(VoiceEngineTest, InitializeReadsTheStoredLevels) {
    struct Case {
        const char* what;
        std::function<void()> arrange;
        int captureVolume;
        int playbackVolume;
    };
    // The rows build on each other because the config is not emptied between them. The last row's
    // playback volume of 45 is the one stored by the row before, while its capture volume falls
    // back to 100 since a signed value has replaced the unsigned 70.
    const Case cases[] = {
        {"nothing stored", [] {}, 100, 100},
        {"volumes stored", [&] {
             ASSERT_TRUE(config()->setUInt(Ids::kCapturerVolume, 70));
             ASSERT_TRUE(config()->setInt(Ids::kPlaybackVolume, 45));
         },
         70, 45},
        // Stored with another type than the settings use: read as absent.
        {"capture volume of the wrong type", [&] { ASSERT_TRUE(config()->setInt(Ids::kCapturerVolume, 20)); }, 100,
         45},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.arrange();
        make();
        EXPECT_EQ(manager->getCaptureVolume(), c.captureVolume);
        EXPECT_EQ(manager->getPlaybackVolume(), c.playbackVolume);
    }

    // The boost percentage: 7044 when stored, else the library's default.
    ZefVoice::voiceConfigSetInt("default_hardward_boost_value", 60);
    // A range of 0 to 100 in steps of 1 makes percentage and level the same number, so the default
    // of 60 can be checked on the device directly. Once 25 is stored it wins over the library's
    // default.
    world->setBoost(mic, Boost{0, 100, 1, 0});
    make();
    run([this] { manager->openVoiceEngine(); });
    EXPECT_EQ(manager->getBoostPercentage(), 60);
    EXPECT_EQ(deviceBoostLevel(mic), 60);
    run([this] { manager->closeVoiceEngine(); });
    ASSERT_TRUE(config()->setInt(Ids::kMicBoostValue, 25));
    make();
    run([this] { manager->openVoiceEngine(); });
    EXPECT_EQ(manager->getBoostPercentage(), 25);
    run([this] { manager->closeVoiceEngine(); });
}

TEST_F(VoiceEngineTest, InitializeWithoutAStoreKeepsTheDefaults) {
    // The manager is built while the store still exists, and the store is taken away before
    // initialize(). Reading then leaves two log lines with that method's tag and keeps both
    // volumes at 100.
    make(false);
    std::shared_ptr<void> none =
        Framework::GetObjBase()->registerClass(Keys::kConfig, []() -> void* { return nullptr; }, [](void*) {});
    ZefTest::LogCapture log;
    run([this] { manager->initialize(); });
    EXPECT_EQ(log.count("ZefCore::VoiceEngineManager::initialize@"), 2u);
    EXPECT_EQ(manager->getCaptureVolume(), 100);
    EXPECT_EQ(manager->getPlaybackVolume(), 100);
}

// --- Streams --------------------------------------------------------------------------------------

TEST_F(VoiceEngineTest, ListenerGetsEveryBlockWithTheSoftGain) {
    // The source's last argument comes back as the block's tag, 4 here, which shows that the tag
    // travels unchanged from the device to the listener.
    world->setSource(mic, Source::sine(500, 8000, 4));
    make();
    Listener listener;
    manager->setCaptureListener(&listener);
    run([this] {
        manager->openVoiceEngine();
        manager->startCapture();
        manager->startCapture();  // running already
        // This microphone has been given no hardware boost, so the percentage is applied as a gain
        // that goes along with the data, 1.25 for 50 %. It is saved as a text that names the
        // device.
        manager->setBoostPercentage(50, 9);
    });
    EXPECT_EQ(listener.started.load(), 1);
    std::string stored;
    ASSERT_TRUE(config()->getString(Ids::kSoftMicBoost, stored));
    EXPECT_EQ(stored, "{\"guid\":\"" + TextHelper::getVoiceDeviceGuidString(mic) + "\",\"value\":50}\n");
    EXPECT_EQ(signals.calls<void(int, unsigned int, bool)>("BoostValueChanged").back(), std::make_tuple(50, 9u, true));

    // Blocks delivered before the boost was set would carry another gain, so the check begins
    // after those already there. 100 ms of clock then has to give exactly 5 blocks.
    const size_t before = listener.blocks().size();
    advance(100ms);
    const auto blocks = listener.blocks();
    ASSERT_EQ(blocks.size() - before, 5u);
    for (size_t i = before; i < blocks.size(); ++i) {
        EXPECT_EQ(blocks[i].tag, 4);
        EXPECT_EQ(blocks[i].length, 24000 / 50 * 2);  // 20 ms of 24 kHz mono
        EXPECT_FLOAT_EQ(blocks[i].gain, 1.25f);
        EXPECT_TRUE(blocks[i].onLogicThread);
    }
    // The manager keeps a pointer to a listener that lives on this test's stack. It has to be
    // taken back before the test returns, since the manager itself lasts until TearDown.
    manager->setCaptureListener(nullptr);
    run([this] { manager->closeVoiceEngine(); });
}

TEST_F(VoiceEngineTest, StreamSetUpOrder) {
    make();
    run([this] {
        // Set before the engine is open and before a render stream exists, so the value can only
        // be cached; it turns up below as setVolume(30) when the stream is built.
        manager->setPlaybackVolume(30, 2);
        manager->openDeviceControl();
    });
    // Drops what the open itself logged, so that the two lists below hold the stream set-up and
    // nothing else.
    world->clearCalls();
    run([this] {
        manager->startCapture();
        manager->startPlayback();
    });
    const std::string micText = TextHelper::getVoiceDeviceGuidString(mic);
    // The order is part of the contract: device first, then format and data handler, then gain and
    // filters, and start last, so that no block can arrive at a half-configured stream.
    EXPECT_EQ(calls("cap#"), (Strings{"cap#1.setDevice(" + micText + ")", "cap#1.setFormat(24000,1,1,1,-1,40)",
                                      "cap#1.setDataHandler(handler)", "cap#1.getDeviceGuid()", "cap#1.setGain(100)",
                                      "cap#1.addFilter(10)", "cap#1.addFilter(20)", "cap#1.start(0)"}));
    EXPECT_EQ(calls("ren#"),
              (Strings{"ren#1.setDevice(" + TextHelper::getVoiceDeviceGuidString(speaker) + ")",
                       "ren#1.setFormat(24000,1,1,1,-1,40)", "ren#1.setVolume(30)", "ren#1.setMute(0)",
                       "ren#1.addFilter(10)", "ren#1.start()"}));
    EXPECT_FALSE(manager->isPlaybackMuted());
    run([this] {
        manager->stopCapture();
        manager->stopPlayback();
        manager->closeDeviceControl();
    });
}

TEST_F(VoiceEngineTest, StopsAreHeldBackByTheEngineAndAudioTestHolders) {
    make();
    Listener listener;
    manager->setCaptureListener(&listener);
    struct Case {
        const char* holder;
        std::function<void()> open;
        std::function<void()> close;
        bool keepsRunning;
    };
    // Device control is the one holder that lets a stop through. The voice engine and the audio
    // test keep both streams running for as long as they are held.
    const Case cases[] = {
        {"device control", [&] { manager->openDeviceControl(); }, [&] { manager->closeDeviceControl(); }, false},
        {"voice engine", [&] { manager->openVoiceEngine(); }, [&] { manager->closeVoiceEngine(); }, true},
        {"audio test", [&] { manager->startAudioTest(); }, [&] { manager->stopAudioTest(); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.holder);
        // The counter goes on across the rows, so a row is judged by the difference: 1 where the
        // stop went through, 0 where it was held back.
        const int stoppedBefore = listener.stopped;
        run([&] {
            c.open();
            manager->startCapture();
            manager->startPlayback();
            manager->stopCapture();
            manager->stopPlayback();
        });
        EXPECT_EQ(manager->isCaptureStarted(), c.keepsRunning);
        EXPECT_EQ(manager->isPlaybackStarted(), c.keepsRunning);
        EXPECT_EQ(listener.stopped - stoppedBefore, c.keepsRunning ? 0 : 1);
        // With the holder gone the same stops must work in all rows. In the first row they meet
        // streams that have already stopped, which must do no harm.
        run([&] {
            c.close();
            manager->stopCapture();
            manager->stopPlayback();
        });
        EXPECT_FALSE(manager->isCaptureStarted());
        EXPECT_FALSE(manager->isPlaybackStarted());
    }
    manager->setCaptureListener(nullptr);
}

TEST_F(VoiceEngineTest, AudioTestPlaysTheBlocksBackBeforeTheListenerHearsThem) {
    world->setSource(mic, Source::sine(440, 12000, 3));
    make();
    Listener listener;
    // Counts the pushes the audio test makes itself, recognised by stream id 0 and the
    // microphone's tag 3.
    listener.pushCounter = [this] { return countCalls(".pushData(0,3,"); };
    manager->setCaptureListener(&listener);
    EXPECT_EQ(manager->getCaptureLevel(), 0);
    EXPECT_EQ(manager->getPlaybackLevel(), 0);
    run([this] {
        manager->pushPlaybackData(7, 1, std::string(960, '\0'), 0);  // no playback yet: dropped
        manager->startAudioTest();
        manager->openVoiceEngine();
        manager->startCapture();
        manager->startPlayback();
    });
    EXPECT_EQ(countCalls("pushData(7,"), 0u);
    // 300 ms is 15 clock steps; at least 10 blocks are asked for, so that the order check below
    // has enough to work on.
    advance(300ms);
    const auto blocks = listener.blocks();
    ASSERT_GE(blocks.size(), 10u);
    // When block i reaches the listener, its own push must already be in the log. Block 0
    // therefore needs at least 1 push and block 4 at least 5; a listener called before the
    // playback push would see one too few.
    for (size_t i = 0; i < blocks.size(); ++i) EXPECT_GE(blocks[i].playbackPushesBefore, i + 1) << i;
    // The number of pushes equals the number of blocks, so a captured block is played back exactly
    // once, with its full 960 bytes.
    EXPECT_EQ(countCalls(".pushData(0,3,960)"), blocks.size());
    EXPECT_GT(manager->getCaptureLevel(), 0);
    EXPECT_GT(manager->getPlaybackLevel(), 0) << "what the test plays back is metered too";
    manager->setCaptureListener(nullptr);
    // Both holders have to be released before the stops, because either of them alone would keep
    // the streams running.
    run([this] {
        manager->closeVoiceEngine();
        manager->stopAudioTest();
        manager->stopCapture();
        manager->stopPlayback();
    });
    EXPECT_FALSE(manager->isCaptureStarted());
    EXPECT_FALSE(manager->isPlaybackStarted());
}

TEST_F(VoiceEngineTest, PlaybackStreamsAreRemovedOneByOneOrAllAtOnce) {
    make();
    run([this] {
        manager->removePlaybackStream(5);  // no playback stream yet: nothing to do
        manager->clearPlaybackStreams();
        manager->openDeviceControl();
        manager->startPlayback();
        // The first argument is the stream id, and pushing to an id not seen before creates its
        // stream.
        for (uint64_t id : {5u, 6u, 7u}) manager->pushPlaybackData(id, 1, std::string(960, '\x11'), 0);
        manager->removePlaybackStream(6);
        manager->removePlaybackStream(9);  // unknown: the others stay
    });
    EXPECT_EQ(world->renderStreamIds(), (std::vector<uint64_t>{5, 7}));
    // The clock stands still in this test, so nothing has been played and the full 960 bytes are
    // still queued. Removing stream 6 must not disturb them.
    EXPECT_EQ(world->renderQueue(5).size(), 960u);
    run([this] { manager->clearPlaybackStreams(); });
    EXPECT_TRUE(world->renderStreamIds().empty());
    // Clearing removes the streams but does not stop playback, so a push afterwards is accepted
    // and opens stream 8.
    run([this] { manager->pushPlaybackData(8, 1, std::string(960, '\x11'), 0); });  // still playing
    EXPECT_EQ(world->renderStreamIds(), (std::vector<uint64_t>{8}));
    run([this] {
        manager->stopPlayback();
        manager->closeDeviceControl();
    });
}

TEST_F(VoiceEngineTest, CaptureStatusFollowsTheStream) {
    make();
    EXPECT_EQ(manager->getCaptureStatus(), 0u) << "no stream";
    run([this] {
        manager->openVoiceEngine();
        manager->startCapture();
    });
    EXPECT_EQ(manager->getCaptureStatus(), static_cast<unsigned>(ZefVoice::kStatusRunning));
    // The close has to come first: while the voice engine holds, stopCapture() would be held back
    // and the status would stay at running.
    run([this] { manager->closeVoiceEngine(); manager->stopCapture(); });
    EXPECT_EQ(manager->getCaptureStatus(), 0u) << "released";

    // No microphone at all: the stream cannot open, and says so.
    world->setDevices(DeviceKind::Capture, {});
    run([this] {
        manager->openVoiceEngine();
        manager->startCapture();
    });
    // A stream that failed to open is still kept, which is why the status can report the failure
    // while isCaptureStarted() says false. Before any stream exists the status is 0 instead.
    EXPECT_FALSE(manager->isCaptureStarted());
    EXPECT_EQ(manager->getCaptureStatus(), static_cast<unsigned>(ZefVoice::kStatusOpenFailed));
    run([this] { manager->closeVoiceEngine(); });
}

// A clipping microphone: with the automatic gain on, the device's volume comes down and is
// announced; with it off, the volume stays. Each case first sets the other state.
TEST_F(VoiceEngineTest, AutomaticCaptureGainFollowsItsSwitch) {
    world->setSource(mic, Source::square());
    // The row with the gain on comes first and lowers the volume, so the device is put back to 100
    // at the top of the loop. Without that, the second row could not show that the volume stays.
    for (bool on : {true, false}) {
        SCOPED_TRACE(on ? "on" : "off");
        ASSERT_TRUE(world->updateCaptureDevice(mic, [](ZefVoice::sim::SimDevice& d) {
            d.volume = 100;
            return true;
        }));
        make();
        run([&] {
            manager->openVoiceEngine();
            manager->setAutoAdjustCaptureVolume(!on);
            manager->setAutoAdjustCaptureVolume(on);
            manager->startCapture();
        });
        // The open has announced the volume as well. Clearing here leaves the updates caused by
        // the gain during the 600 ms.
        signals.clear();
        advance(600ms);
        const auto updates = signals.calls<void(int, unsigned int)>("CaptureVolumeUpdated");
        if (on) {
            ASSERT_FALSE(updates.empty());
            // The last announced value must be below 100, come with source 0 and equal the volume
            // the device really has, so that listeners to the signal are not left with a stale
            // number.
            EXPECT_LT(std::get<0>(updates.back()), 100);
            EXPECT_EQ(std::get<1>(updates.back()), 0u);
            EXPECT_EQ(world->device(DeviceKind::Capture, mic)->volume, std::get<0>(updates.back()));
        } else {
            EXPECT_TRUE(updates.empty());
            EXPECT_EQ(world->device(DeviceKind::Capture, mic)->volume, 100);
        }
        run([this] {
            manager->closeVoiceEngine();
            manager->stopCapture();
        });
    }
}

// Without a settings manager the changes still apply; only the saving is skipped, and said.
TEST_F(VoiceEngineTest, ChangesApplyWithoutASettingsManager) {
    ASSERT_TRUE(signals.record<void(int, unsigned int)>("DampenerUpdated"));
    world->setBoost(mic, Boost{0, 30, 10, 0});  // a hardware boost's percentage goes to the settings
    make();
    run([this] { manager->openDeviceControl(); });
    std::shared_ptr<void> none = Framework::GetObjBase()->registerClass(
        Keys::kSettingsManager, []() -> void* { return nullptr; }, [](void*) {});
    // Order matters: the class is first replaced by one that yields null, then the fixture's hold
    // on the existing object is dropped. The assertion that follows confirms that the lookup finds
    // nothing before the log is examined.
    settingsHold_.reset();
    ASSERT_FALSE(getSettingsManager());
    ZefTest::LogCapture log;
    run([this] {
        manager->setDampenerPercentage(30, 7);
        manager->setBoostPercentage(50, 9);
    });
    // One line for each of the two setters. The effects are checked next: dampening at 0.30, and
    // the boost at level 20, the step chosen for 50 % of a range of 30.
    EXPECT_EQ(log.count("Failed to get setting manager"), 2u);
    EXPECT_EQ(manager->getDampenerPercentage(), 30);
    EXPECT_EQ(signals.calls<void(int, unsigned int)>("DampenerUpdated"),
              (std::vector<std::tuple<int, unsigned int>>{{30, 7u}}));
    EXPECT_EQ(countCalls("damp#1.dampen(0.30,{},{})"), 1u);
    EXPECT_EQ(manager->getBoostPercentage(), 50);
    EXPECT_EQ(deviceBoostLevel(mic), 20);
    EXPECT_EQ(signals.calls<void(int, unsigned int, bool)>("BoostValueChanged").back(), std::make_tuple(50, 9u, true));
    uint32_t stored = 0;
    // Passes when no value is stored and also when another value is; what it rules out is the new
    // 30 having reached the store.
    EXPECT_FALSE(config()->getUInt(Ids::kDampenerPercentage, stored) && stored == 30) << "nothing saved";
    run([this] { manager->closeDeviceControl(); });
}

// --- Boost ----------------------------------------------------------------------------------------

TEST_F(VoiceEngineTest, HardwareBoostMapping) {
    struct Range {
        Boost boost;
        std::vector<std::pair<int, int>> percentToLevel;
    };
    // The rows fit rounding to the nearest step, with a half going up. For 0 to 30 in steps of 10,
    // 16 % is 4.8 and gives 0, 17 % is 5.1 and gives 10, and 50 % is 15 and gives 20. The second
    // range shows that the minimum is added afterwards, so 17 % gives 5 + 10 = 15.
    const Range ranges[] = {
        {Boost{0, 30, 10, 0}, {{16, 0}, {17, 10}, {50, 20}, {100, 30}, {0, 0}}},
        {Boost{5, 35, 10, 5}, {{16, 5}, {17, 15}, {50, 25}, {100, 35}, {0, 5}}},
    };
    for (const Range& r : ranges) {
        world->setBoost(mic, r.boost);
        make();
        run([this] { manager->openDeviceControl(); });
        for (const auto& row : r.percentToLevel) {
            SCOPED_TRACE(std::to_string(r.boost.min) + ":" + std::to_string(row.first));
            run([&] { manager->setBoostPercentage(row.first, 3); });
            EXPECT_EQ(deviceBoostLevel(mic), row.second);
            // The manager keeps the percentage it was given and not one worked back from the
            // level: 16 stays 16 although the device is at its minimum.
            EXPECT_EQ(manager->getBoostPercentage(), row.first);
        }
        run([this] { manager->closeDeviceControl(); });
    }
    // Step 0: no level is ever set and the change is reported as none.
    world->setBoost(mic, Boost{0, 30, 0, 7});
    make();
    run([this] { manager->openDeviceControl(); });
    signals.clear();
    run([this] { manager->setBoostPercentage(40, 3); });
    // The device keeps its 7, and the signal carries percentage 0 with the changed flag false, so
    // a caller still gets an answer to its request.
    EXPECT_EQ(deviceBoostLevel(mic), 7);
    EXPECT_EQ(signals.calls<void(int, unsigned int, bool)>("BoostValueChanged"),
              (std::vector<std::tuple<int, unsigned int, bool>>{{0, 3, false}}));
    run([this] { manager->closeDeviceControl(); });
}

TEST_F(VoiceEngineTest, SetBoostPercentageRows) {
    using Boosts = std::vector<std::tuple<int, unsigned int, bool>>;
    // Hardware: the settings keep the new percentage.
    world->setBoost(mic, Boost{0, 100, 1, 0});
    make();
    run([this] { manager->openDeviceControl(); });
    signals.clear();
    // The steps depend on each other: the second 40 is equal because of the first. An equal value
    // is still announced, with the flag false, whereas source 0 gives no signal at all. 400 is cut
    // to 100 before it is applied, announced and saved.
    run([this] {
        manager->setBoostPercentage(40, 0);  // source 0: nothing at all
        manager->setBoostPercentage(40, 5);
        manager->setBoostPercentage(40, 6);  // equal
        manager->setBoostPercentage(400, 7);  // clamped to 100
    });
    EXPECT_EQ(signals.calls<void(int, unsigned int, bool)>("BoostValueChanged"),
              (Boosts{{40, 5, true}, {40, 6, false}, {100, 7, true}}));
    EXPECT_EQ(settingsHold_->getSettings()->micBoostValue, 100);
    int32_t stored = 0;
    EXPECT_TRUE(config()->getInt(Ids::kMicBoostValue, stored));
    EXPECT_EQ(stored, 100);
    // Rejected by the device: nothing changes, reported as none.
    world->setFailing(ZefVoice::sim::DeviceOp::SetMicBoostLevel, true);
    signals.clear();
    run([this] { manager->setBoostPercentage(10, 8); });
    EXPECT_EQ(signals.calls<void(int, unsigned int, bool)>("BoostValueChanged"), (Boosts{{100, 8, false}}));
    world->setFailing(ZefVoice::sim::DeviceOp::SetMicBoostLevel, false);
    run([this] { manager->closeDeviceControl(); });
}

TEST_F(VoiceEngineTest, SoftBoostIsKeptPerDevice) {
    make();
    const std::string micText = TextHelper::getVoiceDeviceGuidString(mic);
    struct Case {
        std::string stored;
        int expected;
        bool erased;  // the stored text is emptied
    };
    const std::string own = "{\"guid\":\"" + micText + "\",\"value\":30}\n";
    const std::string other = "{\"guid\":\"" + TextHelper::getVoiceDeviceGuidString(guidOf(9)) + "\",\"value\":30}\n";
    // A text for another device is emptied at the open, while text that can't be used is left as
    // it is; both give 0. The last row names the right device and value but adds 1000 nested
    // arrays inside the object, and the whole text must then be refused without harm to the
    // reader.
    const Case cases[] = {
        {own, 30, false},
        {other, 0, true},
        {"not json", 0, false},
        {"[1,2]", 0, false},
        {"{\"guid\":5,\"value\":30}", 0, false},
        {"{\"guid\":\"" + micText + "\",\"value\":\"x\"}", 0, false},
        {"", 0, false},
        {std::string(1001, '[') + std::string(1001, ']'), 0, false},
        {"{\"guid\":\"" + micText + "\",\"value\":30,\"x\":" + std::string(1000, '[') + std::string(1000, ']') + "}", 0,
         false},
    };
    for (const Case& c : cases) {
        // Cut to 80 characters because two of the rows hold about 2000 brackets.
        SCOPED_TRACE(c.stored.substr(0, 80));
        const std::string& text = c.stored;
        ASSERT_TRUE(config()->setString(Ids::kSoftMicBoost, text));
        // The text is stored before this open, since opening is what reads it and, for a foreign
        // device, empties it. The close at the end of the row lets the next row start with a fresh
        // open.
        run([this] {
            manager->openDeviceControl();
            manager->startCapture();
        });
        EXPECT_EQ(manager->getBoostPercentage(), c.expected);
        std::string after;
        config()->getString(Ids::kSoftMicBoost, after);
        EXPECT_EQ(after, c.erased ? std::string() : text);
        run([this] {
            manager->closeDeviceControl();
            manager->stopCapture();
        });
    }
}

TEST_F(VoiceEngineTest, AnnouncedBoostLevelBecomesAPercentageInTheSettings) {
    world->setBoost(mic, Boost{0, 30, 10, 0});
    make();
    run([this] { manager->openDeviceControl(); });
    signals.clear();
    // The signal carries a device level, not a percentage. Level 20 of 30 is 66.7 % and is cut to
    // 66. The handling takes place on the logic thread, so the drain has to come before the
    // checks.
    emitNamedSignal<NamedSignals::BoostValueAutoAdjusted>(20);
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_EQ(deviceBoostLevel(mic), 20);
    EXPECT_EQ(signals.calls<void(int, unsigned int, bool)>("BoostValueChanged"),
              (std::vector<std::tuple<int, unsigned int, bool>>{{66, 0, true}}));
    EXPECT_EQ(settingsHold_->getSettings()->micBoostValue, 66);
    run([this] { manager->closeDeviceControl(); });
    // With the engine closed there is no device to set, and the same signal ends in a log line.
    ZefTest::LogCapture log;
    emitNamedSignal<NamedSignals::BoostValueAutoAdjusted>(10);  // engine closed
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_TRUE(log.contains("set_mic_boost_lvl_failed|lvl=10"));
}

// --- Sound forms ----------------------------------------------------------------------------------

TEST_F(VoiceEngineTest, SpeakingSwitchMutesANewStream) {
    world->setSource(mic, Source::square(500, 1));
    make();
    Listener listener;
    manager->setCaptureListener(&listener);
    run([this] {
        // Passing true silences the microphone and false lets it through, whatever the name
        // suggests. It is called before the stream exists, so a stream created later has to take
        // the state over. In the recorded signal the second value is the one passed in.
        manager->enableSpeaking(true);
        manager->openVoiceEngine();
        manager->startCapture();
    });
    EXPECT_EQ(signals.calls<void(bool, bool)>("EnableSpeaking"), (std::vector<std::tuple<bool, bool>>{{false, true}}));
    // 60 ms gives 3 blocks. Muting does not hold blocks back: they still arrive, with all samples
    // at 0.
    advance(60ms);
    auto blocks = listener.blocks();
    ASSERT_FALSE(blocks.empty());
    for (const auto& b : blocks) EXPECT_EQ(b.peak, 0);
    run([this] { manager->enableSpeaking(false); });
    advance(60ms);
    blocks = listener.blocks();
    // The list still holds the silent blocks from before the switch, so the newest one is looked
    // at.
    EXPECT_GT(blocks.back().peak, 0);
    manager->setCaptureListener(nullptr);
    run([this] { manager->closeVoiceEngine(); });
}

TEST_F(VoiceEngineTest, ReplacingTheListenerWaitsForARunningCall) {
    world->setSource(mic, Source::sine(500, 8000));
    make();
    Listener listener;
    listener.hold = true;
    manager->setCaptureListener(&listener);
    run([this] {
        manager->openVoiceEngine();
        manager->startCapture();
    });
    // Moves the clock directly and not through advance(), because that would drain a logic thread
    // which is about to be held inside the listener, and this thread could then never go on to
    // release it.
    clock.advance(20ms);
    ASSERT_TRUE(listener.entered.wait());  // the logic thread is inside the listener now
    // Released only once this thread waits inside the replacement, so a replacement that did not
    // wait would return with the call unfinished.
    const pid_t self = ZefTest::currentThreadId();
    std::thread releaser([&] {
        ZefTest::waitUntilBlocked(self);
        listener.release.set();
    });
    manager->setCaptureListener(nullptr);
    EXPECT_TRUE(listener.finished.load());
    releaser.join();
    // Lets tasks already queued run out before the count is taken. The 60 ms after it must not add
    // a block, which shows that the listener is really detached.
    ASSERT_TRUE(ZefTest::drainLogicThread());
    const size_t heard = listener.blocks().size();
    advance(60ms);
    EXPECT_EQ(listener.blocks().size(), heard);
    run([this] { manager->closeVoiceEngine(); });
}

TEST_F(VoiceEngineTest, DestructionDuringCaptureIsClean) {
    world->setSource(mic, Source::sine(500, 8000));
    make();
    Listener listener;
    manager->setCaptureListener(&listener);
    run([this] {
        manager->openVoiceEngine();
        manager->startAudioTest();
        manager->startCapture();
        manager->startPlayback();
    });
    // No drain here, so tasks for up to two blocks may still be queued when the manager is
    // destroyed on this thread. The clock then moves once more and the queue is drained, so late
    // tasks run without a manager. Streams and both holders are left open on purpose, so the
    // destructor has to end them.
    clock.advance(40ms);
    manager.reset();  // blocks may still be on their way
    clock.advance(40ms);
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_EQ(world->destroyed(ObjectKind::Capture), world->created(ObjectKind::Capture));
}

TEST_F(VoiceEngineTest, AboutToQuitStopsTheDampenerAndLeavesHeldStreams) {
    make();
    run([this] {
        manager->openVoiceEngine();
        manager->startCapture();
        manager->startPlayback();
    });
    // Emitted from the logic thread through run(), which also waits for what the handler posts.
    run([] { emitNamedSignal<NamedSignals::AboutToQuit>(); });
    // The dampener was started at the open and set to the default 40 % when playback began.
    // Quitting first gives back volumes and mutes and then stops it, while the two streams stay
    // because the voice engine still holds them.
    EXPECT_EQ(calls("damp#1."), (Strings{"damp#1.start()", "damp#1.dampen(0.40,{},{})", "damp#1.cancelDampen()",
                                         "damp#1.cancelMute()", "damp#1.stop()"}));
    EXPECT_EQ(world->destroyed(ObjectKind::Dampener), 1);
    EXPECT_TRUE(manager->isCaptureStarted());
    EXPECT_TRUE(manager->isPlaybackStarted());
    // The manager hears no more signals.
    signals.clear();
    emitNamedSignal<NamedSignals::CaptureVolumeAutoAdjusted>(20);
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_EQ(signals.count("CaptureVolumeUpdated"), 0u);
    run([this] { manager->closeVoiceEngine(); });
}

// --- End to end -----------------------------------------------------------------------------------

TEST_F(VoiceEngineTest, ClippingLowersTheDeviceVolume) {
    world->setSource(mic, Source::square());
    // A start at 70 shows that the volume is lowered from where the device stands and not from a
    // cached 100. The automatic gain is never switched on here, so it must be active in a new
    // manager.
    world->setCaptureVolume(mic, 70);
    make();
    run([this] {
        manager->openVoiceEngine();
        manager->startCapture();
    });
    signals.clear();
    advance(300ms);
    const auto updates = signals.calls<void(int, unsigned int)>("CaptureVolumeUpdated");
    ASSERT_FALSE(updates.empty());
    EXPECT_LT(std::get<0>(updates[0]), 70);
    EXPECT_EQ(std::get<1>(updates[0]), 0u);
    EXPECT_EQ(world->device(DeviceKind::Capture, mic)->volume, std::get<0>(updates.back()));
    // Three places have to agree at the end: the last announcement, the device and the manager's
    // cached value.
    EXPECT_EQ(manager->getCaptureVolume(), std::get<0>(updates.back()));
    run([this] { manager->closeVoiceEngine(); });
}

TEST_F(VoiceEngineTest, AtTheVolumeFloorTheHardwareBoostStepsDown) {
    world->setSource(mic, Source::square());
    // Starting at 52 brings the volume down to its floor within the 300 ms. After that the
    // remaining way to make the input quieter is the boost, which goes from level 30 to 20; 20 of
    // 30 is announced and saved as 66 %.
    world->setCaptureVolume(mic, 52);
    world->setBoost(mic, Boost{0, 30, 10, 0});
    ASSERT_TRUE(config()->setInt(Ids::kMicBoostValue, 100));
    make();
    run([this] {
        manager->openVoiceEngine();
        manager->startCapture();
    });
    ASSERT_EQ(deviceBoostLevel(mic), 30);
    signals.clear();
    advance(300ms);
    const auto boosts = signals.calls<void(int, unsigned int, bool)>("BoostValueChanged");
    ASSERT_FALSE(boosts.empty());
    EXPECT_EQ(boosts[0], std::make_tuple(66, 0u, true));
    EXPECT_EQ(deviceBoostLevel(mic), 20);
    int32_t stored = 0;
    EXPECT_TRUE(config()->getInt(Ids::kMicBoostValue, stored));
    EXPECT_EQ(stored, 66);
    run([this] { manager->closeVoiceEngine(); });
}

// A quiet speaker makes the automatic gain turn the microphone up, and past 100 step the hardware
// boost up; a muted microphone is no quiet speaker, however it was muted, so nothing moves.
TEST_F(VoiceEngineTest, AMutedMicrophoneIsNeverTurnedUp) {
    enum class Mute { Open, CaptureMute, SpeakingSwitch };
    for (Mute row : {Mute::Open, Mute::CaptureMute, Mute::SpeakingSwitch}) {
        SCOPED_TRACE(static_cast<int>(row));
        world->setSource(mic, Source::sine(300.0, 2000));
        // Starts close to 100 so that the Open row soon runs out of volume and has to go on to the
        // boost. 3000 ms is 150 blocks, time enough for both.
        world->setCaptureVolume(mic, 95);
        world->setBoost(mic, Boost{0, 30, 10, 0});
        make();
        run([&] {
            manager->openVoiceEngine();
            manager->startCapture();
            // Source 0 still mutes here, whereas setCaptureVolume() and setBoostPercentage()
            // ignore a call with it.
            if (row == Mute::CaptureMute) manager->setCaptureMute(true, 0);
            if (row == Mute::SpeakingSwitch) manager->enableSpeaking(true);
        });
        // Read after the open and not taken from the boost set above, since opening applies the
        // stored percentage, which an earlier row may have changed.
        const int boostBefore = deviceBoostLevel(mic);
        signals.clear();
        advance(3000ms);
        const auto updates = signals.calls<void(int, unsigned int)>("CaptureVolumeUpdated");
        if (row == Mute::Open) {
            ASSERT_FALSE(updates.empty());
            EXPECT_GT(deviceBoostLevel(mic), boostBefore);
            EXPECT_EQ(world->device(DeviceKind::Capture, mic)->volume, std::get<0>(updates.back()));
        } else {
            EXPECT_TRUE(updates.empty());
            EXPECT_EQ(signals.count("BoostValueChanged"), 0u);
            EXPECT_EQ(world->device(DeviceKind::Capture, mic)->volume, 95);
            EXPECT_EQ(deviceBoostLevel(mic), boostBefore);
        }
        run([this] {
            manager->enableSpeaking(false);
            manager->closeVoiceEngine();
            manager->stopCapture();
        });
        manager.reset();
    }
}

TEST_F(VoiceEngineTest, RejectedVolumeIsLogged) {
    make();
    run([this] { manager->openVoiceEngine(); });
    world->setFailing(ZefVoice::sim::DeviceOp::SetCaptureVolume, true);
    ZefTest::LogCapture log;
    signals.clear();
    emitNamedSignal<NamedSignals::CaptureVolumeAutoAdjusted>(44);
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_TRUE(log.contains("set_mic_vol_failed|vol=44"));
    EXPECT_EQ(signals.count("CaptureVolumeUpdated"), 0u);
    // The cached volume changes after the device has accepted the new one. A rejected 44 therefore
    // leaves the old 100 and sends no signal.
    EXPECT_EQ(manager->getCaptureVolume(), 100);
    run([this] { manager->closeVoiceEngine(); });
}

// --- Volumes and mutes ----------------------------------------------------------------------------

TEST_F(VoiceEngineTest, VolumeAndMuteSetters) {
    make();
    using Vol = std::vector<std::tuple<int, unsigned int>>;
    // The engine is closed, so these calls work on cached values. The playback signal comes twice
    // with 60: once for the change and once for -1, which changes nothing but asks for the current
    // value; the equal 60 between them is silent.
    run([this] {
        manager->setPlaybackVolume(60, 7);
        manager->setPlaybackVolume(60, 7);   // equal: nothing
        manager->setPlaybackVolume(-1, 7);   // announces the current one
        manager->setCaptureVolume(30, 0);    // source 0: ignored
        manager->setCaptureVolume(30, 5);    // engine closed: cached and announced
        manager->setCaptureMute(true, 5);    // no stream: nothing
    });
    EXPECT_EQ(signals.calls<void(int, unsigned int)>("PlaybackVolumeUpdated"), (Vol{{60, 7}, {60, 7}}));
    EXPECT_EQ(signals.calls<void(int, unsigned int)>("CaptureVolumeUpdated"), (Vol{{30, 5}}));
    EXPECT_EQ(signals.count("CaptureMuteStatusChanged"), 0u);
    EXPECT_EQ(manager->getCaptureVolume(), 30);

    run([this] {
        manager->openDeviceControl();
        manager->startCapture();
    });
    // The open has announced the mute state already; without clearing, the single capture mute
    // signal expected below would be two.
    signals.clear();
    // The speaking switch and the capture mute are separate states. Turning the switch on and off
    // sends no capture mute signal, and clearing a mute that was not set is still announced with
    // its source.
    run([this] {
        manager->enableSpeaking(true);
        manager->setCaptureMute(false, 5);
        manager->enableSpeaking(false);
    });
    EXPECT_EQ(signals.calls<void(bool, bool)>("EnableSpeaking"),
              (std::vector<std::tuple<bool, bool>>{{false, true}, {true, false}}));
    EXPECT_EQ(signals.calls<void(bool, unsigned int)>("CaptureMuteStatusChanged"),
              (std::vector<std::tuple<bool, unsigned int>>{{false, 5}}));
    EXPECT_FALSE(manager->isCaptureMuted());
    run([this] {
        manager->stopCapture();
        manager->closeDeviceControl();
    });
}

}  // namespace

// --- Devices --------------------------------------------------------------------------------------

namespace {

// Leaving out the boost gives a device without a hardware one, for which the manager uses its soft
// boost.
ZefVoice::sim::SimDevice simDevice(const GUID& guid, const wchar_t* name, std::optional<Boost> boost = {}) {
    ZefVoice::sim::SimDevice d;
    d.guid = guid;
    d.name = name;
    d.boost = boost;
    return d;
}

std::vector<std::pair<int, std::wstring>> listed(const std::vector<ZefCore::VoiceDeviceInfo>& out) {
    std::vector<std::pair<int, std::wstring>> r;
    for (const auto& d : out) r.emplace_back(d.guid.bytes[15], d.name);
    return r;
}

}  // namespace

TEST_F(VoiceEngineTest, DeviceListsAreDescendingWithOneEntryPerGuid) {
    const GUID a = guidOf(1), x = guidOf(2), y = guidOf(3);
    for (DeviceKind kind : {DeviceKind::Capture, DeviceKind::Render}) {
        // The same GUID is listed twice on purpose. The list is read from its end, a-high, y,
        // a-low, x, and the second entry for a GUID is dropped, which leaves a-high, y, x.
        world->setDevices(kind, {simDevice(x, L"x"), simDevice(a, L"a-low"), simDevice(y, L"y"), simDevice(a, L"a-high")});
    }
    make();
    ZefTest::LogCapture log;
    // Closed engine: nothing listed, no current device, both setters refused with their lines.
    std::vector<ZefCore::VoiceDeviceInfo> out{{y, L"mine"}};
    manager->getCaptureDevices(out);
    manager->getPlaybackDevices(out);
    EXPECT_EQ(out.size(), 1u);
    EXPECT_EQ(manager->getCurrentCaptureDevice(), GUID{});
    EXPECT_EQ(manager->getCurrentPlaybackDevice(), GUID{});
    // Setting a device needs an open engine. The refusal is a false result and a log line, with no
    // change signal.
    EXPECT_FALSE(manager->setCaptureDevice(a));
    EXPECT_FALSE(manager->setPlaybackDevice(a));
    EXPECT_TRUE(log.contains("set_capture_device_failed"));
    EXPECT_TRUE(log.contains("set_render_device_failed"));
    EXPECT_EQ(signals.count("CaptureDeviceChange") + signals.count("PlaybackDeviceChange"), 0u);

    run([this] { manager->openDeviceControl(); });
    using L = std::vector<std::pair<int, std::wstring>>;
    for (bool capture : {true, false}) {
        SCOPED_TRACE(capture ? "capture" : "playback");
        std::vector<ZefCore::VoiceDeviceInfo> fresh;
        capture ? manager->getCaptureDevices(fresh) : manager->getPlaybackDevices(fresh);
        EXPECT_EQ(listed(fresh), (L{{1, L"a-high"}, {3, L"y"}, {2, L"x"}}));
        // Entries already there stay first and keep their GUID out.
        std::vector<ZefCore::VoiceDeviceInfo> kept{{y, L"mine"}};
        capture ? manager->getCaptureDevices(kept) : manager->getPlaybackDevices(kept);
        EXPECT_EQ(listed(kept), (L{{3, L"mine"}, {1, L"a-high"}, {2, L"x"}}));
    }
    // After the open the current device is the first one in the world's list, although the listing
    // returns it last.
    EXPECT_EQ(manager->getCurrentCaptureDevice(), x);
    EXPECT_EQ(manager->getCurrentPlaybackDevice(), x);
    run([this] { manager->closeDeviceControl(); });
}

TEST_F(VoiceEngineTest, SetCaptureDeviceRestoresTheOldBoostAndMovesTheStream) {
    const GUID hard = guidOf(2), soft = guidOf(3);
    world->setDevices(DeviceKind::Capture, {simDevice(mic, L"mic", Boost{0, 30, 10, 12}),
                                            simDevice(hard, L"hard", Boost{0, 40, 10, 20}), simDevice(soft, L"soft")});
    ASSERT_TRUE(config()->setInt(Ids::kMicBoostValue, 100));
    make();
    run([this] {
        manager->openDeviceControl();
        manager->startCapture();
    });
    ASSERT_EQ(deviceBoostLevel(mic), 30);
    ZefTest::LogCapture log;
    signals.clear();

    // Refused switch: the old device has its own level back all the same.
    world->setFailing(ZefVoice::sim::DeviceOp::SetCaptureDevice, true);
    // The old device gets its own level back before the switch is attempted, so a refusal leaves
    // the microphone current but at 12 and no longer at 30.
    EXPECT_FALSE(manager->setCaptureDevice(hard));
    EXPECT_TRUE(log.contains("set_capture_device_failed"));
    EXPECT_EQ(deviceBoostLevel(mic), 12);
    world->setFailing(ZefVoice::sim::DeviceOp::SetCaptureDevice, false);

    // Hardware boost: its level is kept and becomes the saved one; the stream moves over.
    world->clearCalls();
    EXPECT_TRUE(manager->setCaptureDevice(hard));
    // Checked before the drain: the signal goes out within the call, whereas moving the stream is
    // work for the logic thread and can be checked only after the drain.
    EXPECT_EQ(signals.count("CaptureDeviceChange"), 1u);
    ASSERT_TRUE(ZefTest::drainLogicThread());
    // The saved 100 % would have meant level 40 here. The new device keeps its 20 instead, and
    // that is the level given back when it is left.
    EXPECT_EQ(deviceBoostLevel(hard), 20);
    EXPECT_EQ(world->created(ObjectKind::Capture), 2);
    EXPECT_EQ(world->destroyed(ObjectKind::Capture), 1);
    EXPECT_EQ(countCalls("cap#1.stop()"), 1u);
    EXPECT_EQ(countCalls("cap#2.setDevice(" + TextHelper::getVoiceDeviceGuidString(hard) + ")"), 1u);
    EXPECT_TRUE(manager->isCaptureStarted());

    // Soft boost: the stored value for the new device applies; the old one gets its saved 20.
    world->setBoost(hard, Boost{0, 40, 10, 35});
    ASSERT_TRUE(config()->setString(Ids::kSoftMicBoost, "{\"guid\":\"" + TextHelper::getVoiceDeviceGuidString(soft) +
                                                            "\",\"value\":25}\n"));
    EXPECT_TRUE(manager->setCaptureDevice(soft));
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_EQ(deviceBoostLevel(hard), 20);
    EXPECT_FALSE(manager->isMicBoostSupported());
    EXPECT_EQ(manager->getBoostPercentage(), 25);
    EXPECT_EQ(world->created(ObjectKind::Capture), 3);
    EXPECT_EQ(manager->getCurrentCaptureDevice(), soft);
    run([this] {
        manager->closeDeviceControl();
        manager->stopCapture();
    });
}

TEST_F(VoiceEngineTest, SetPlaybackDeviceMovesARunningStream) {
    const GUID other = guidOf(7);
    world->setDevices(DeviceKind::Render, {simDevice(speaker, L"speaker"), simDevice(other, L"other")});
    make();
    run([this] { manager->openDeviceControl(); });
    // Not running: switched, announced, nothing started.
    EXPECT_TRUE(manager->setPlaybackDevice(other));
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_EQ(world->created(ObjectKind::Render), 0);
    EXPECT_EQ(signals.count("PlaybackDeviceChange"), 2u);  // the open's and this one

    run([this] { manager->startPlayback(); });
    EXPECT_TRUE(manager->setPlaybackDevice(speaker));
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_EQ(world->created(ObjectKind::Render), 2);
    EXPECT_EQ(world->destroyed(ObjectKind::Render), 1);
    EXPECT_EQ(countCalls("ren#2.setDevice(" + TextHelper::getVoiceDeviceGuidString(speaker) + ")"), 1u);
    EXPECT_TRUE(manager->isPlaybackStarted());

    ZefTest::LogCapture log;
    world->setFailing(ZefVoice::sim::DeviceOp::SetRenderDevice, true);
    // A refused switch must leave the running stream alone, so the number of render streams
    // created stays at 2.
    EXPECT_FALSE(manager->setPlaybackDevice(other));
    EXPECT_TRUE(log.contains("set_render_device_failed"));
    EXPECT_EQ(world->created(ObjectKind::Render), 2);
    run([this] {
        manager->closeDeviceControl();
        manager->stopPlayback();
    });
}

TEST_F(VoiceEngineTest, DefaultDeviceChangeRestartsRunningStreamsAndKeepsTheMicrophoneMuted) {
    const GUID mic2 = guidOf(4);
    world->setSource(mic, Source::sine(1000, 8000));
    world->setSource(mic2, Source::sine(1000, 8000));
    make();
    Listener listener;
    manager->setCaptureListener(&listener);
    run([this] {
        manager->openVoiceEngine();
        manager->startCapture();
        manager->startPlayback();
        manager->setCaptureMute(true, 3);
        manager->setPlaybackMute(true, 3);
    });
    ASSERT_TRUE(manager->isPlaybackMuted());
    // The new microphone has to exist before it can become the default. Plugging it in announces
    // device lists of its own, so signals and calls are cleared after that has been handled.
    world->plug(DeviceKind::Capture, simDevice(mic2, L"mic2"));
    ASSERT_TRUE(world->waitForNotifications());
    ASSERT_TRUE(ZefTest::drainLogicThread());
    signals.clear();
    world->clearCalls();

    world->setDefaultDevice(DeviceKind::Capture, mic2);
    // First the world has to deliver its notifications, then the logic thread is drained of the
    // work they posted. In the other order the drain could find an empty queue.
    ASSERT_TRUE(world->waitForNotifications());
    ASSERT_TRUE(ZefTest::drainLogicThread());
    // A new default microphone rebuilds the render stream as well as the capture stream, and both
    // change signals go out.
    EXPECT_EQ(world->created(ObjectKind::Capture), 2);
    EXPECT_EQ(world->destroyed(ObjectKind::Capture), 1);
    EXPECT_EQ(world->created(ObjectKind::Render), 2);
    EXPECT_EQ(world->destroyed(ObjectKind::Render), 1);
    const std::string micText = TextHelper::getVoiceDeviceGuidString(mic2);
    const Strings capture = calls("cap#2");
    // Eight is the number of calls in the plain set-up checked by StreamSetUpOrder. The first
    // three are compared in order and the filters by count, which leaves room for the extra call
    // that the mute may need.
    ASSERT_GE(capture.size(), 8u);
    EXPECT_EQ(Strings(capture.begin(), capture.begin() + 3),
              (Strings{"cap#2.setDevice(" + micText + ")", "cap#2.setFormat(24000,1,1,1,-1,40)",
                       "cap#2.setDataHandler(handler)"}));
    EXPECT_EQ(countCalls("cap#2.addFilter(10)"), 1u);
    EXPECT_EQ(countCalls("cap#2.addFilter(20)"), 1u);
    EXPECT_EQ(countCalls("ren#2.addFilter(10)"), 1u);
    EXPECT_EQ(signals.count("CaptureDeviceChange"), 1u);
    EXPECT_EQ(signals.count("PlaybackDeviceChange"), 1u);
    // The muted microphone stays silent on the new device; playback comes back unmuted.
    const size_t before = listener.blocks().size();
    advance(200ms);
    const auto blocks = listener.blocks();
    ASSERT_GT(blocks.size(), before);
    for (size_t i = before; i < blocks.size(); ++i) EXPECT_EQ(blocks[i].peak, 0) << i;
    EXPECT_FALSE(manager->isPlaybackMuted());

    // Neither stream running: nothing is rebuilt, both signals still go out.
    run([this] {
        manager->closeVoiceEngine();
        manager->stopCapture();
        manager->stopPlayback();
        // Opened through device control after both stops have taken effect, so the manager hears
        // the change with no stream running.
        manager->openDeviceControl();
    });
    signals.clear();
    world->setDefaultDevice(DeviceKind::Capture, mic);
    ASSERT_TRUE(world->waitForNotifications());
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_EQ(world->created(ObjectKind::Capture), 2);
    EXPECT_EQ(world->created(ObjectKind::Render), 2);
    EXPECT_EQ(signals.count("CaptureDeviceChange"), 1u);
    EXPECT_EQ(signals.count("PlaybackDeviceChange"), 1u);
    manager->setCaptureListener(nullptr);
    run([this] { manager->closeDeviceControl(); });
}

TEST_F(VoiceEngineTest, DeviceListUpdateRereadsTheBoostAndRestartsTheDampener) {
    const std::string micText = TextHelper::getVoiceDeviceGuidString(mic);
    // The text names another device, so the open empties it and the boost starts at 0. The 30 seen
    // later can then come only from the reread.
    ASSERT_TRUE(config()->setString(Ids::kSoftMicBoost, "{\"guid\":\"" +
                                                            TextHelper::getVoiceDeviceGuidString(guidOf(9)) +
                                                            "\",\"value\":30}\n"));
    make();
    run([this] { manager->openDeviceControl(); });
    ASSERT_EQ(manager->getBoostPercentage(), 0);
    signals.clear();
    world->clearCalls();

    // Soft boost: the stored value for the current device is taken up.
    ASSERT_TRUE(config()->setString(Ids::kSoftMicBoost, "{\"guid\":\"" + micText + "\",\"value\":30}\n"));
    // The plugged device does not become the current one. Its arrival alone makes the manager
    // reread the boost of the current microphone and announce both device lists.
    world->plug(DeviceKind::Capture, simDevice(guidOf(5), L"usb"));
    ASSERT_TRUE(world->waitForNotifications());
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_EQ(manager->getBoostPercentage(), 30);
    EXPECT_EQ(signals.count("CaptureDeviceListUpdated"), 1u);
    EXPECT_EQ(signals.count("PlaybackDeviceListUpdated"), 1u);
    // The mute is asked for before the stop, because restarting the dampener loses it. Nothing was
    // dampened or muted here, so no such call follows the start.
    EXPECT_EQ(calls("damp#"), (Strings{"damp#1.isMuted()", "damp#1.stop()", "damp#1.start()"}));

    // Hardware boost: read only, the level is left as the device has it.
    world->setBoost(mic, Boost{0, 30, 10, 10});
    world->plug(DeviceKind::Capture, simDevice(guidOf(6), L"usb2"));
    ASSERT_TRUE(world->waitForNotifications());
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_TRUE(manager->isMicBoostSupported());
    EXPECT_EQ(deviceBoostLevel(mic), 10);
    // The log has not been cleared since before the first plug, so this covers both list updates:
    // the hardware level was read but never written.
    EXPECT_EQ(countCalls("setMicBoostLevel"), 0u);
    run([this] { manager->closeDeviceControl(); });
}

// --- Dampening ------------------------------------------------------------------------------------

// The list update restarts the dampener, which gives every process its audio back: what was
// lowered and muted before is lowered and muted again, and the mute is reported as it is.
TEST_F(VoiceEngineTest, DampeningAndMuteHoldAcrossADeviceListUpdate) {
    ASSERT_TRUE(signals.record<void(bool, unsigned int)>("DampenerMuteStatusChanged"));
    ASSERT_TRUE(config()->setUInt(Ids::kDampenerPercentage, 50));
    // Serves as a key into the world's process table, so the dampening can be watched on a process
    // that is not the test itself.
    const unsigned long other = static_cast<unsigned long>(::getpid()) + 100000;  // another process
    struct Case {
        bool playing;
        bool muted;
    };
    const Case cases[] = {{true, true}, {true, false}, {false, true}, {false, false}};
    // Headsets from earlier rows stay plugged in, so each row needs a GUID of its own, 20 to 23,
    // for the list to change.
    uint8_t plugged = 20;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.playing ? "playing" : "not playing") + (c.muted ? ", muted" : ""));
        world->setProcess(other, ZefVoice::sim::SimProcess());
        make();
        run([&] {
            manager->openDeviceControl();
            if (c.playing) manager->startPlayback();
            if (c.muted) manager->setDampenerMute(true, 3);
        });
        // Volume and mute are independent. Dampening to 50 % sets in with playback and gives 0.5,
        // while a mute applies even with nothing playing and leaves the volume at 1.0.
        const float volume = c.playing ? 0.5f : 1.0f;
        ASSERT_FLOAT_EQ(world->process(other).volume, volume);
        ASSERT_EQ(world->process(other).muted, c.muted);
        signals.clear();

        world->plug(DeviceKind::Capture, simDevice(guidOf(plugged++), L"headset"));
        ASSERT_TRUE(world->waitForNotifications());
        ASSERT_TRUE(ZefTest::drainLogicThread());
        ASSERT_EQ(signals.count("PlaybackDeviceListUpdated"), 1u);
        EXPECT_FLOAT_EQ(world->process(other).volume, volume);
        EXPECT_EQ(world->process(other).muted, c.muted);
        EXPECT_EQ(manager->isDampenerMuted(), c.muted);
        EXPECT_EQ(signals.count("DampenerMuteStatusChanged"), 0u) << "the mute did not change";

        // Playback's end still gives everything back.
        run([this] {
            manager->stopPlayback();
            manager->closeDeviceControl();
        });
        EXPECT_FLOAT_EQ(world->process(other).volume, 1.0f);
        EXPECT_FALSE(world->process(other).muted);
        manager.reset();
    }
}

TEST_F(VoiceEngineTest, PlaybackDampensTheBlackListedProcessesFromEitherFileForm) {
    ZefTest::TempDir dir;
    // Taken from the process id so that test runs side by side do not find each other's sleeping
    // processes.
    const std::string suffix = std::to_string(::getpid() % 100000);
    ZefTest::NamedSleeper white(dir, "zefw" + suffix), black(dir, "zefb" + suffix), other(dir, "zefo" + suffix);
    ASSERT_TRUE(white.waitRunning());
    ASSERT_TRUE(black.waitRunning());
    ASSERT_TRUE(other.waitRunning());
    // Only the first white list counts; a process without a name and odd names match nothing.
    const std::string xml = "<datafile><whitelist><process name=\"zefw" + suffix + ".exe\"/><process/></whitelist>"
                            "<whitelist><process name=\"zefo" + suffix + "\"/></whitelist>"
                            "<blacklist><process name=\"zefb" + suffix + "\"/><process name=\"\"/>"
                            "<process name=\"*\"/></blacklist></datafile>";
    ASSERT_TRUE(config()->setUInt(Ids::kDampenerPercentage, 50));
    ASSERT_TRUE(signals.record<void(int, unsigned int)>("DampenerUpdated"));
    const auto w = static_cast<unsigned long>(white.pid()), b = static_cast<unsigned long>(black.pid()),
               o = static_cast<unsigned long>(other.pid());
    for (bool encrypted : {true, false}) {
        SCOPED_TRACE(encrypted ? "encrypted" : "plain");
        std::string bytes = xml;
        if (encrypted) {
            // The key has to be set before encoding and to remain for the manager's own read of
            // the file. In the plain row it is cleared, so the same text has to be understood
            // without it.
            ASSERT_TRUE(CryptUtil::setDataFileKey("0123456789abcdef"));
            const bool encoded = CryptUtil::TEACompressAndEncrypt(xml, bytes);
            ASSERT_TRUE(encoded);
        } else {
            CryptUtil::clearDataFileKey();
        }
        ASSERT_TRUE(config()->setDataFile(Config::Ids::kDampenerProcessListsFile, bytes));
        make();
        // The world is given the ids of real running processes: their names are matched against
        // the lists, and the world then shows what happened to the volume under each id.
        for (unsigned long pid : {w, b, o}) world->setProcess(pid, ZefVoice::sim::SimProcess());
        run([this] { manager->openDeviceControl(); });
        signals.clear();
        world->clearCalls();
        run([this] { manager->startPlayback(); });
        // The dampener's number goes up with every manager that opens in this test, so the prefix
        // is worked out instead of fixed: 1 in the first row, 2 in the second.
        const std::string damp = "damp#" + std::to_string(world->created(ObjectKind::Dampener)) + ".";
        EXPECT_FLOAT_EQ(world->process(b).volume, 0.5f);
        EXPECT_FLOAT_EQ(world->process(w).volume, 1.0f);
        // A process on neither list is lowered like the black-listed one; the white list is what
        // spares a process.
        EXPECT_FLOAT_EQ(world->process(o).volume, 0.5f);
        EXPECT_EQ(signals.calls<void(int, unsigned int)>("DampenerUpdated"),
                  (std::vector<std::tuple<int, unsigned int>>{{50, 0u}}));
        const Strings dampen = calls(damp + "dampen(");
        ASSERT_EQ(dampen.size(), 1u);
        EXPECT_EQ(dampen[0], damp + "dampen(0.50,{" + std::to_string(w) + "},{" + std::to_string(b) + "})");

        run([this] { manager->stopPlayback(); });
        EXPECT_FLOAT_EQ(world->process(b).volume, 1.0f);
        run([this] { manager->closeDeviceControl(); });
        Strings order;
        // Cuts an entry such as damp#1.dampen(0.50,...) down to dampen by dropping the prefix and
        // everything from the bracket on.
        for (const std::string& c : calls(damp)) order.push_back(c.substr(damp.size(), c.find('(') - damp.size()));
        // The first cancel pair comes from the end of playback and the second from the close,
        // which cancels again, whatever was done before, and then stops the dampener.
        EXPECT_EQ(order, (Strings{"dampen", "cancelDampen", "cancelMute", "cancelDampen", "cancelMute", "stop"}));
        manager.reset();
    }
    CryptUtil::clearDataFileKey();
}

TEST_F(VoiceEngineTest, DampenerSettersAndBadFiles) {
    ASSERT_TRUE(signals.record<void(int, unsigned int)>("DampenerUpdated"));
    ASSERT_TRUE(signals.record<void(bool, unsigned int)>("DampenerMuteStatusChanged"));
    // Broken off in the middle of a tag. The file must not stop the dampener from working; it just
    // yields two empty lists, seen below as {},{}.
    ASSERT_TRUE(config()->setDataFile(Config::Ids::kDampenerProcessListsFile, "<datafile><whitelist"));
    make();
    // Before any open nothing is stored or saved.
    run([this] { manager->setDampenerPercentage(30, 1); });
    // 40 is the value in force when nothing is stored. The call before the open changes neither it
    // nor the store.
    EXPECT_EQ(manager->getDampenerPercentage(), 40);
    EXPECT_EQ(signals.count("DampenerUpdated"), 0u);

    run([this] { manager->openDeviceControl(); });
    run([this] { manager->setDampenerPercentage(40, 7); });  // the stored value: nothing happens
    EXPECT_EQ(signals.count("DampenerUpdated"), 0u);
    run([this] { manager->setDampenerPercentage(30, 7); });
    EXPECT_EQ(manager->getDampenerPercentage(), 30);
    EXPECT_EQ(signals.calls<void(int, unsigned int)>("DampenerUpdated"),
              (std::vector<std::tuple<int, unsigned int>>{{30, 7u}}));
    uint32_t saved = 0;
    // The save may come later than the call, so the store is polled for up to 20 seconds. The
    // dampener itself is called at once, with 30 % as 0.30, although nothing is playing.
    EXPECT_TRUE(ZefTest::eventually([&] { return config()->getUInt(Ids::kDampenerPercentage, saved) && saved == 30; },
                                    20s));
    EXPECT_EQ(countCalls("damp#1.dampen(0.30,{},{})"), 1u) << ::testing::PrintToString(calls("damp#"));

    run([this] {
        manager->setDampenerMute(true, 4);
        manager->setDampenerMute(true, 4);  // already muted
    });
    EXPECT_TRUE(manager->isDampenerMuted());
    EXPECT_EQ(signals.calls<void(bool, unsigned int)>("DampenerMuteStatusChanged"),
              (std::vector<std::tuple<bool, unsigned int>>{{true, 4u}}));
    run([this] { manager->closeDeviceControl(); });
    // The close lifts the mute, and the manager reports that without being opened again.
    EXPECT_FALSE(manager->isDampenerMuted());
}
