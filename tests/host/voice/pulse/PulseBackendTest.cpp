// The voice library's PulseAudio backend against a private sound server of the test's own:
// devices and their GUIDs, captured blocks, device signals, the dampener on another process's
// stream, playback reaching a sink, and the server going away.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "host/linkhub/Keys.h"
#include "host/linkhub/ObjBase.h"
#include "host/voice/VoiceLibrary.h"
#include "host/voice/pulse/PulseBackend.h"
#include "host/voice/pulse/PulseDampener.h"
#include "host/voice/pulse/PulseDeviceManager.h"
#include "host/voice/pulse/PulseStreams.h"
#include "tests/support/PrivateSoundServer.h"
#include "tests/support/SignalRecorder.h"
#include "tests/support/TaskSync.h"

namespace {

using namespace ZefVoice;
using ZefTest::PrivateSoundServer;
using ZefTest::eventually;
using pulse::DeviceKind;

// A generous upper bound for waits on the server; a wait ends as soon as its condition holds.
constexpr std::chrono::seconds kLimit(20);
const char* const kChanged = "ZefBaseCaptureDeviceChanged";
const char* const kListUpdated = "ZefBaseCaptureDeviceListUpdated";

// GTEST_SKIP returns from the function it stands in, so this belongs directly in a test body; in a
// helper it would end only the helper. It declares whyNot_ and the server pointer in the caller's
// scope, so it can be used once per scope.
#define NEED_SERVER(server)                                                          \
    std::string whyNot_;                                                             \
    PrivateSoundServer* server = PrivateSoundServer::shared(&whyNot_);               \
    if (!server) GTEST_SKIP() << "no private sound server: " << whyNot_

// Uses EXPECT because an ASSERT cannot return from a function with a result. The caller therefore
// has to check for null.
std::shared_ptr<pulse::PulseBackend> connectTo(const PrivateSoundServer& server) {
    std::string error;
    auto backend = pulse::PulseBackend::connect(server.address(), std::chrono::seconds(2), &error);
    EXPECT_TRUE(backend) << error;
    return backend;
}

// `count` samples of a sine, going on from sample `start`.
std::vector<int16_t> sine(double frequency, int amplitude, size_t start, size_t count) {
    // The phase is reckoned from start + i, so a piece that begins where the last one ended joins
    // it without a jump that could disturb the peaks.
    std::vector<int16_t> s(count);
    for (size_t i = 0; i < count; ++i)
        s[i] = static_cast<int16_t>(std::lround(
            amplitude * std::sin(2 * M_PI * frequency * static_cast<double>(start + i) / PrivateSoundServer::kSourceRate)));
    return s;
}

// Blocks of 20 ms in this format are 24000 / 50 = 480 samples, the 960 bytes expected below.
const AudioFormat kFormat{24000, 1, 1, 1, -1, 40};

// Every block's length and record, as a filter sees them.
class RecordingFilter : public ZefVoiceCaptureFilterBase {
public:
    bool process(char*, int length, captureDataInfo_t* info) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // A missing record is noted as -1, which no real peak can be, so it is not mistaken for
        // silence.
        blocks_.emplace_back(length, info ? info->peak : -1);
        return true;
    }
    std::vector<std::pair<int, int32_t>> blocks() {
        std::lock_guard<std::mutex> lock(mutex_);
        // A copy made under the lock, as the stream may add blocks while the test looks at them.
        return blocks_;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<int, int32_t>> blocks_;
};

class CountingHandler : public IZefCaptureDataHandler {
public:
    void onCaptureData(int, const BlockPtr& block, captureDataInfo_t&) override {
        std::lock_guard<std::mutex> lock(mutex_);
        // A null block is noted as size 0 and would fail the size check in the test.
        sizes_.push_back(block ? block->size() : 0);
    }
    std::vector<size_t> sizes() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sizes_;
    }

private:
    std::mutex mutex_;
    std::vector<size_t> sizes_;
};

using SinkInput = PrivateSoundServer::SinkInput;

// Command output ends in a newline, which would spoil comparisons and the module index passed back
// to pactl.
std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    return s;
}

// Loads a module and returns its index ("" when the load failed).
std::string loadModule(PrivateSoundServer& server, const std::vector<std::string>& args) {
    // pactl prints the index of the new module, and that index is what unload-module needs later.
    std::vector<std::string> cmd = {"pactl", "load-module"};
    cmd.insert(cmd.end(), args.begin(), args.end());
    std::string out;
    return server.run(cmd, &out) == 0 ? trimmed(out) : std::string();
}

TEST(PulseBackend, ListsSourcesWithoutMonitorsAndSinksUnderStableGuids) {
    NEED_SERVER(server);
    auto backend = connectTo(*server);
    ASSERT_TRUE(backend);
    pulse::PulseDeviceManager devices(backend);

    ASSERT_EQ(devices.getCaptureDeviceCount(), 1u) << "the two monitors are no capture devices";
    GUID guid;
    std::wstring name;
    ASSERT_TRUE(devices.getCaptureDevice(0, &guid, &name));
    EXPECT_EQ(name, L"ZefTestMic");
    // The GUID is derived from the source's name on the server and not from the label ZefTestMic
    // that is shown to the user.
    EXPECT_EQ(guid, pulse::deviceGuid(DeviceKind::Capture, PrivateSoundServer::kSource));
    EXPECT_FALSE(devices.getCaptureDevice(1, &guid, &name));
    EXPECT_EQ(devices.getCurrentCaptureDevice(), pulse::deviceGuid(DeviceKind::Capture, PrivateSoundServer::kSource));

    ASSERT_EQ(devices.getRenderDeviceCount(), 2u);
    std::vector<std::wstring> sinks;
    std::vector<GUID> sinkGuids;
    // The order of the sinks is not assumed: names are sorted before comparing. The GUIDs stay in
    // listing order for the comparison with the second connection.
    for (unsigned i = 0; i < 2; ++i) {
        ASSERT_TRUE(devices.getRenderDevice(i, &guid, &name));
        sinks.push_back(name);
        sinkGuids.push_back(guid);
    }
    std::sort(sinks.begin(), sinks.end());
    EXPECT_EQ(sinks, (std::vector<std::wstring>{L"ZefSinkA", L"ZefSinkB"}));
    EXPECT_EQ(devices.getCurrentRenderDevice(), pulse::deviceGuid(DeviceKind::Render, PrivateSoundServer::kSinkA));
    // The kind is part of the identity.
    EXPECT_NE(pulse::deviceGuid(DeviceKind::Render, "x"), pulse::deviceGuid(DeviceKind::Capture, "x"));

    // A second connection, as in the next run, names every device alike.
    auto again = connectTo(*server);
    ASSERT_TRUE(again);
    pulse::PulseDeviceManager second(again);
    ASSERT_EQ(second.getRenderDeviceCount(), 2u);
    for (unsigned i = 0; i < 2; ++i) {
        // The name may be left out by passing null.
        ASSERT_TRUE(second.getRenderDevice(i, &guid, nullptr));
        // Compares index by index, so both the GUIDs and the order of the list must be the same on
        // the new connection.
        EXPECT_EQ(guid, sinkGuids[i]);
    }
    EXPECT_EQ(second.getCurrentCaptureDevice(), devices.getCurrentCaptureDevice());
}

TEST(PulseBackend, CaptureVolumeAndMuteAreTheSourcesAndThereIsNoHardwareBoost) {
    NEED_SERVER(server);
    auto backend = connectTo(*server);
    ASSERT_TRUE(backend);
    pulse::PulseDeviceManager devices(backend);

    ASSERT_TRUE(devices.setCaptureVolume(40));
    int volume = -1;
    ASSERT_TRUE(devices.getCaptureVolume(&volume));
    EXPECT_EQ(volume, 40);
    std::string out;
    // Asks the server through a separate tool, so the value is known to have reached the source
    // and is not just remembered by the manager.
    ASSERT_EQ(server->run({"pactl", "get-source-volume", PrivateSoundServer::kSource}, &out), 0);
    EXPECT_NE(out.find("40%"), std::string::npos) << out;
    // Above normal still reads as full.
    ASSERT_EQ(server->run({"pactl", "set-source-volume", PrivateSoundServer::kSource, "150%"}), 0);
    ASSERT_TRUE(devices.getCaptureVolume(&volume));
    // The source stands at 150 percent, but the interface reports no more than 100.
    EXPECT_EQ(volume, 100);

    EXPECT_FALSE(devices.isCaptureMuted());
    ASSERT_EQ(server->run({"pactl", "set-source-mute", PrivateSoundServer::kSource, "1"}), 0);
    // The mute was set by another client and shows in the very next call, with no wait in between.
    EXPECT_TRUE(devices.isCaptureMuted());
    // The server is shared with other tests, so the mute and the volume are put back to normal.
    ASSERT_EQ(server->run({"pactl", "set-source-mute", PrivateSoundServer::kSource, "0"}), 0);
    EXPECT_TRUE(devices.setCaptureVolume(100));

    int a = 0, b = 0, c = 0;
    // The boost calls fail even though capture volume works, so a caller has to be ready for a
    // device without boost.
    EXPECT_FALSE(devices.getMicBoostRange(&a, &b, &c));
    EXPECT_FALSE(devices.getMicBoostLevel(&a));
    EXPECT_FALSE(devices.setMicBoostLevel(10));
}

TEST(PulseBackend, CapturedSineArrivesInTwentyMillisecondBlocksWithItsPeak) {
    NEED_SERVER(server);
    auto backend = connectTo(*server);
    ASSERT_TRUE(backend);
    pulse::PulseAudioCapture capture(backend);
    auto filter = std::make_shared<RecordingFilter>();
    // The filter is switched on before it is added and before the stream starts, so it can see the
    // first block.
    filter->setActivate(true);
    ASSERT_TRUE(capture.addFilter(filter));
    CountingHandler handler;
    capture.setDataHandler(&handler);
    ASSERT_TRUE(capture.setFormat(kFormat));
    ASSERT_TRUE(capture.start(0));
    EXPECT_EQ(capture.getStatus(), kStatusRunning);
    EXPECT_EQ(capture.getDeviceGuid(), pulse::deviceGuid(DeviceKind::Capture, PrivateSoundServer::kSource));

    // Counts the samples fed so far; it is passed to sine as the start of the next piece.
    size_t fed = 0;
    int polls = 0;
    // Only blocks whose peak is within 1 of 20000 count as full. A block that holds just the
    // beginning of the sine, or silence, may be quieter and is passed over.
    auto fullBlocks = [&] {
        int n = 0;
        for (const auto& b : filter->blocks())
            if (std::abs(b.second - 20000) <= 1) ++n;
        return n;
    };
    const bool arrived = eventually(
        [&] {
            // The condition is polled many times, but only the first poll and each fiftieth after
            // it feed the source, so the sine keeps coming without flooding it.
            if (polls++ % 50 == 0) {  // 100 ms of sine at a time, in phase
                server->feed(sine(1000, 20000, fed, 2400));
                fed += 2400;
            }
            return fullBlocks() >= 5;
        },
        kLimit);
    // The stream is stopped before the assertion, which may leave the test early.
    capture.stop();
    // The handler was declared after the stream and so is destroyed before it; the stream must not
    // keep a pointer to it.
    capture.setDataHandler(nullptr);
    ASSERT_TRUE(arrived) << filter->blocks().size() << " blocks";
    for (const auto& b : filter->blocks()) {
        EXPECT_EQ(b.first, 960);
        // The sine never exceeds 20000; the one extra step allows for rounding on the way through
        // the server.
        EXPECT_LE(b.second, 20001);
    }
    for (size_t size : handler.sizes()) EXPECT_EQ(size, 960u);
    // Filter and handler must have seen the same number of blocks. The comparison is meaningful
    // only because the stream has stopped.
    EXPECT_EQ(handler.sizes().size(), filter->blocks().size());
}

// Prepares the shared server for tests that change its devices. Each test gets its own connection
// and recorder, and the modules it loads are unloaded afterwards, so the next test finds the same
// devices.
class PulseDeviceSignals : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = PrivateSoundServer::shared(&whyNot_);
        if (!server_) GTEST_SKIP() << "no private sound server: " << whyNot_;
        // Done before the connection is made and before recording starts, so this change should
        // not appear among the signals a test counts.
        ASSERT_EQ(server_->run({"pactl", "set-default-source", PrivateSoundServer::kSource}), 0);
        backend_ = connectTo(*server_);
        ASSERT_TRUE(backend_);
        recorder_.record<void(GUID)>(kChanged);
        recorder_.record<void(GUID)>(kListUpdated);
    }
    void TearDown() override {
        // TearDown runs even when SetUp has skipped the test, and then there is no server to clean
        // up.
        if (!server_) return;
        // A test may already have unloaded one of these itself; the result is ignored, so a second
        // try does no harm.
        for (const std::string& module : modules_) server_->run({"pactl", "unload-module", module});
        // The server outlives this test, and one that follows expects the original source as
        // default.
        server_->run({"pactl", "set-default-source", PrivateSoundServer::kSource});
        if (backend_) backend_->shutdown();
    }
    // Loads a module, then waits until its device is announced and everything before it settled.
    std::string load(const std::vector<std::string>& args) {
        // Taken before the module is loaded; a signal that arrives before the wait begins would
        // otherwise be missed.
        const size_t before = recorder_.count(kListUpdated);
        const std::string index = loadModule(*server_, args);
        EXPECT_FALSE(index.empty());
        if (index.empty()) return index;
        // Noted before the waits, so TearDown removes the module even if its signal never comes.
        modules_.push_back(index);
        EXPECT_TRUE(eventually([&] { return recorder_.count(kListUpdated) > before; }, kLimit));
        EXPECT_TRUE(backend_->waitSettled(kLimit));
        return index;
    }

    std::string whyNot_;
    PrivateSoundServer* server_ = nullptr;
    std::shared_ptr<pulse::PulseBackend> backend_;
    ZefTest::SignalRecorder recorder_;
    std::vector<std::string> modules_;
};

TEST_F(PulseDeviceSignals, NewDefaultSourceIsAnnouncedWithItsGuid) {
    pulse::PulseDeviceManager devices(backend_);
    load({"module-null-source", "source_name=zef_second_mic"});
    EXPECT_EQ(devices.getCaptureDeviceCount(), 2u);
    // Adding a source changes the list but not the current device, so no changed signal may have
    // come yet. The load has already waited for everything to settle, which makes a count of 0
    // meaningful.
    EXPECT_EQ(recorder_.count(kChanged), 0u);

    ASSERT_EQ(server_->run({"pactl", "set-default-source", "zef_second_mic"}), 0);
    const GUID second = pulse::deviceGuid(DeviceKind::Capture, "zef_second_mic");
    ASSERT_TRUE(eventually([&] { return recorder_.count(kChanged) >= 1; }, kLimit));
    // The first signal must already carry the new device; a first one with the old GUID would fail
    // here.
    EXPECT_EQ(std::get<0>(recorder_.calls<void(GUID)>(kChanged).front()), second);
    EXPECT_EQ(devices.getCurrentCaptureDevice(), second);
}

TEST_F(PulseDeviceSignals, AddedSinkUpdatesTheListButNotTheDevice) {
    pulse::PulseDeviceManager devices(backend_);
    load({"module-null-sink", "sink_name=zef_extra_sink"});
    EXPECT_EQ(devices.getRenderDeviceCount(), 3u);
    // A null sink brings a monitor source with it on the server; the count stays at 1 because
    // monitors are left out.
    EXPECT_EQ(devices.getCaptureDeviceCount(), 1u) << "its monitor is no capture device";
    EXPECT_EQ(recorder_.count(kChanged), 0u);
    const auto calls = recorder_.calls<void(GUID)>(kListUpdated);
    ASSERT_FALSE(calls.empty());
    // Although a sink was added, the signal carries the current capture device and not the GUID of
    // the sink.
    EXPECT_EQ(std::get<0>(calls.back()), pulse::deviceGuid(DeviceKind::Capture, PrivateSoundServer::kSource));
}

TEST_F(PulseDeviceSignals, OwnChoiceOutlivesADefaultChangeAndFallsBackWhenItGoes) {
    pulse::PulseDeviceManager devices(backend_);
    const std::string module = load({"module-null-source", "source_name=zef_own_mic"});
    const GUID own = pulse::deviceGuid(DeviceKind::Capture, "zef_own_mic");
    const GUID mic = pulse::deviceGuid(DeviceKind::Capture, PrivateSoundServer::kSource);
    ASSERT_TRUE(devices.setCaptureDevice(own));
    EXPECT_EQ(devices.getCurrentCaptureDevice(), own);
    // A GUID of the right form that belongs to no present source is refused, and the later checks
    // show that the own choice survives it.
    EXPECT_FALSE(devices.setCaptureDevice(pulse::deviceGuid(DeviceKind::Capture, "no_such_source")));
    // The choice is this client's alone: the server's default stays.
    std::string out;
    ASSERT_EQ(server_->run({"pactl", "get-default-source"}, &out), 0);
    EXPECT_EQ(trimmed(out), PrivateSoundServer::kSource);

    // The server's default moves to the own choice and back; a later list change marks the
    // point by which both were seen.
    ASSERT_EQ(server_->run({"pactl", "set-default-source", "zef_own_mic"}), 0);
    ASSERT_EQ(server_->run({"pactl", "set-default-source", PrivateSoundServer::kSource}), 0);
    // load waits for its own list signal and for the backend to settle. Without it the count of 0
    // could simply mean that the two default changes had not been noticed yet.
    load({"module-null-sink", "sink_name=zef_marker_sink"});
    EXPECT_EQ(recorder_.count(kChanged), 0u);
    EXPECT_EQ(devices.getCurrentCaptureDevice(), own);

    // The chosen device goes: the server's default takes over, announced.
    ASSERT_EQ(server_->run({"pactl", "unload-module", module}), 0);
    ASSERT_TRUE(eventually([&] { return recorder_.count(kChanged) >= 1; }, kLimit));
    // Looks at the last signal: once the chosen source is gone, the current device has to be the
    // server's default again.
    EXPECT_EQ(std::get<0>(recorder_.calls<void(GUID)>(kChanged).back()), mic);
    EXPECT_EQ(devices.getCurrentCaptureDevice(), mic);
}

TEST(PulseBackend, DampenerScalesAndMutesOtherProcessesStreamsAndRestoresThem) {
    NEED_SERVER(server);
    auto backend = connectTo(*server);
    ASSERT_TRUE(backend);
    // Reading /dev/zero never ends, so the stream lasts until the test stops the player. It runs
    // as a process of its own because the dampener acts on other processes.
    const pid_t player = server->spawn(
        {"paplay", "--raw", "--format=s16le", "--rate=24000", "--channels=1", "/dev/zero"});
    ASSERT_GT(player, 0);
    std::optional<SinkInput> input;
    // Assigns inside the condition, so input holds the stream that ended the wait. It can take a
    // while until the player shows up on the server.
    const bool playing = eventually([&] { return (input = server->inputOf(player)).has_value(); }, kLimit);
    // Has to come before the ASSERT, which would leave the test with the player still running.
    if (!playing) PrivateSoundServer::stop(player);
    ASSERT_TRUE(playing);
    // All later expectations are fractions of this starting volume, so the test does not depend on
    // the server's scale.
    const long full = input->volume;
    ASSERT_GT(full, 0);

    pulse::PulseDampener dampener(backend);
    dampener.dampen(0.5f, {}, {});
    EXPECT_EQ(server->inputOf(player)->volume, full) << "nothing happens before start";
    ASSERT_TRUE(dampener.start());

    dampener.dampen(0.5f, {}, {});
    EXPECT_EQ(server->inputOf(player)->volume, full / 2);
    // A quarter is taken from the full volume, leaving 3/4. Reckoned from the half left by the
    // call before, it would be 3/8.
    dampener.dampen(0.25f, {}, {});  // from what the stream had, not from the last share
    EXPECT_EQ(server->inputOf(player)->volume, full * 3 / 4);
    dampener.cancelDampen();
    EXPECT_EQ(server->inputOf(player)->volume, full);

    dampener.setMute(true, {}, {});
    EXPECT_TRUE(dampener.isMuted());
    EXPECT_TRUE(server->inputOf(player)->mute);
    dampener.cancelMute();
    EXPECT_FALSE(dampener.isMuted());
    EXPECT_FALSE(server->inputOf(player)->mute);

    // A process on the white list is spared by both dampening and muting, so neither call may
    // change anything here.
    const std::set<unsigned long> white = {static_cast<unsigned long>(player)};
    dampener.dampen(0.5f, white, {});
    dampener.setMute(true, white, {});
    EXPECT_EQ(server->inputOf(player)->volume, full);
    EXPECT_FALSE(server->inputOf(player)->mute);
    // Listed in both: the black list wins.
    dampener.dampen(0.5f, white, white);
    EXPECT_EQ(server->inputOf(player)->volume, full / 2);

    // Stopping gives back what the stream had.
    dampener.stop();
    // No cancel came first; stop alone undoes the dampening that was still in force.
    EXPECT_EQ(server->inputOf(player)->volume, full);
    PrivateSoundServer::stop(player);
}

TEST(PulseBackend, PlaybackReachesTheChosenSink) {
    NEED_SERVER(server);
    auto backend = connectTo(*server);
    ASSERT_TRUE(backend);
    const std::string recorded = server->file("monitor.raw");
    // Records what arrives at sink B through its monitor. Sink A is the default, so sound here
    // shows that the chosen device was used.
    const pid_t recorder =
        server->spawn({"parec", "--raw", std::string("--device=") + PrivateSoundServer::kSinkB + ".monitor",
                       "--format=s16le", "--rate=24000", "--channels=1"},
                      recorded);
    ASSERT_GT(recorder, 0);

    pulse::PulseAudioRender render(backend);
    // The device and the format are set before start, so playback opens on the chosen sink.
    ASSERT_TRUE(render.setDevice(pulse::deviceGuid(DeviceKind::Render, PrivateSoundServer::kSinkB)));
    ASSERT_TRUE(render.setFormat(kFormat));
    ASSERT_TRUE(render.start());
    size_t pushed = 0;
    int polls = 0;
    // Reads the whole recording again at each poll, since the recorder keeps adding to it.
    auto loud = [&] {
        std::ifstream in(recorded, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The recorder may have written only half of the last sample; i + 1 keeps such a single
        // byte out.
        for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
            // Joins the low and the high byte: 0x80 and 0x3E give 0x3E80, which is 16000. Without
            // the casts to uint8_t a low byte from 0x80 up would be sign-extended and overwrite
            // the high one.
            const int16_t v = static_cast<int16_t>(static_cast<uint8_t>(bytes[i]) | static_cast<uint8_t>(bytes[i + 1]) << 8);
            // Well below the 16000 that is played, so a lowered or partly faded signal still
            // counts, but silence does not.
            if (std::abs(v) > 1000) return true;
        }
        return false;
    };
    const bool heard = eventually(
        [&] {
            if (polls++ % 50 == 0) {
                const std::vector<int16_t> s = sine(440, 16000, pushed, 2400);
                // The length is in bytes: 2400 samples make 4800.
                render.pushData(1, 0, reinterpret_cast<const char*>(s.data()), static_cast<int>(s.size() * 2));
                pushed += s.size();
            }
            return loud();
        },
        kLimit);
    // The renderer and the recorder are both stopped before the result is checked.
    render.stop();
    PrivateSoundServer::stop(recorder);
    EXPECT_TRUE(heard);
}

TEST(PulseBackend, HostPicksTheServerWhenItAnswersAndTheSimulationOtherwise) {
    NEED_SERVER(server);
    {
        // Each of the first two libraries lives in a scope of its own and is gone before the next
        // one is made, so a lookup by key cannot reach the wrong one.
        VoiceLibrary library(VoiceBackend::Default, server->address());
        EXPECT_EQ(library.backend(), VoiceBackend::Pulse);
        // The first five characters are cut off, the length of the "unix:" prefix used below, so
        // the description need only contain the rest of the address.
        EXPECT_NE(library.description().find(server->address().substr(5)), std::string::npos) << library.description();
        auto devices = Framework::GetObjBase()->getObject<IVoiceDeviceManager>(Keys::kVoiceDeviceManager);
        ASSERT_TRUE(devices);
        EXPECT_EQ(devices->getCaptureDeviceCount(), 1u);
        EXPECT_EQ(devices->getCurrentCaptureDevice(), pulse::deviceGuid(DeviceKind::Capture, PrivateSoundServer::kSource));
    }
    {
        // No one listens at this path, so the default choice falls back to the simulation and says
        // why.
        VoiceLibrary library(VoiceBackend::Default, "unix:" + server->file("nobody-listens"));
        EXPECT_EQ(library.backend(), VoiceBackend::Simulated);
        EXPECT_NE(library.description().find("no sound server"), std::string::npos) << library.description();
    }
    // This address does answer, as the first scope showed; the simulation is used because it was
    // asked for by name.
    VoiceLibrary forced(VoiceBackend::Simulated, server->address());
    EXPECT_EQ(forced.backend(), VoiceBackend::Simulated);
}

// Its own daemon, killed while a capture stream runs.
TEST(PulseBackendServerGone, StreamsReportTheLossAndCallsFailWithoutHanging) {
    // Not the shared server, because killing that one would take it away from the other tests.
    PrivateSoundServer server;
    std::string whyNot;
    if (!server.start(&whyNot)) GTEST_SKIP() << "no private sound server: " << whyNot;
    auto backend = connectTo(server);
    ASSERT_TRUE(backend);
    pulse::PulseDeviceManager devices(backend);
    pulse::PulseDampener dampener(backend);
    ASSERT_TRUE(dampener.start());
    pulse::PulseAudioCapture capture(backend);
    auto filter = std::make_shared<RecordingFilter>();
    filter->setActivate(true);
    capture.addFilter(filter);
    ASSERT_TRUE(capture.setFormat(kFormat));
    ASSERT_TRUE(capture.start(0));
    pulse::PulseAudioRender render(backend);
    ASSERT_TRUE(render.start());
    size_t fed = 0;
    int polls = 0;
    // Waits for a first block, so the server is killed under a stream that is known to be running
    // and not one still opening.
    ASSERT_TRUE(eventually(
        [&] {
            if (polls++ % 50 == 0) {
                server.feed(sine(1000, 20000, fed, 2400));
                fed += 2400;
            }
            return !filter->blocks().empty();
        },
        kLimit));

    server.kill();
    // The stream learns of the loss on its own time, so the status is polled.
    EXPECT_TRUE(eventually([&] { return capture.getStatus() == kStatusDeviceLost; }, kLimit));
    // A lost device is not a stop: the stream counts as started until stop is called.
    EXPECT_TRUE(capture.isStarted());
    // The calls below expect the backend to know that the server is gone, so they have to wait for
    // this.
    EXPECT_TRUE(eventually([&] { return !backend->isUp(); }, kLimit));
    EXPECT_EQ(devices.getCaptureDeviceCount(), 0u);
    EXPECT_EQ(devices.getRenderDeviceCount(), 0u);
    EXPECT_TRUE(devices.getCurrentCaptureDevice().isNull());
    GUID guid;
    EXPECT_FALSE(devices.getCaptureDevice(0, &guid, nullptr));
    int volume = 0;
    EXPECT_FALSE(devices.getCaptureVolume(&volume));
    EXPECT_FALSE(devices.setCaptureVolume(50));
    // False is also the answer of a source that is not muted, so a caller cannot tell a failed
    // call from this result.
    EXPECT_FALSE(devices.isCaptureMuted());
    EXPECT_FALSE(devices.setCaptureDevice(pulse::deviceGuid(DeviceKind::Capture, PrivateSoundServer::kSource)));
    // These return nothing that could be checked; what matters is that they come back although no
    // server answers.
    dampener.dampen(0.5f, {}, {});
    dampener.cancelDampen();

    // A stream started after the loss fails at once with its own status, open failed, while the
    // one that was running reports device lost.
    pulse::PulseAudioCapture late(backend);
    EXPECT_FALSE(late.start(0));
    EXPECT_EQ(late.getStatus(), kStatusOpenFailed);
    // Stopping has to work without a server, too, and takes the status from device lost back to
    // idle.
    capture.stop();
    render.stop();
    EXPECT_EQ(capture.getStatus(), kStatusIdle);
}

}  // namespace
