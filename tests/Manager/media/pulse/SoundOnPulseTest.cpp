// Notification sounds played through a private sound server of the test's own: what the sound
// manager plays is recorded from the default sink's monitor.

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "Manager/media/SoundManager.h"
#include "host/basekit/StringUtil.h"
#include "host/filesystem/ZefPathHelper.h"
#include "host/sound/CanberraSoundPlayer.h"
#include "runtime/ObjectGetters.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ManagerFakes.h"
#include "tests/support/PrivateSoundServer.h"
#include "tests/support/TaskSync.h"
#include "tests/support/TestHost.h"

namespace {

using ZefTest::PrivateSoundServer;
using ZefTest::eventually;

constexpr std::chrono::seconds kLimit(20);
constexpr int kRate = 44100;      // the shipped sounds' rate: no resampling on the way
constexpr int kLoud = 1000;       // of 32767; the null sink's silence is 0
constexpr double kQuietAfter = 0.4;  // s of silence after a sound that mark its end

std::vector<int16_t> samplesOf(const std::string& bytes) {
    std::vector<int16_t> s(bytes.size() / 2);
    for (size_t i = 0; i < s.size(); ++i)
        s[i] = static_cast<int16_t>(static_cast<uint8_t>(bytes[2 * i]) | static_cast<uint8_t>(bytes[2 * i + 1]) << 8);
    return s;
}

std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Seconds of samples above the threshold.
double loudSeconds(const std::vector<int16_t>& s) {
    size_t n = 0;
    for (int16_t v : s)
        if (std::abs(v) > kLoud) ++n;
    return static_cast<double>(n) / kRate;
}

// A shipped sound's samples (16-bit mono PCM after a 44-byte header).
std::vector<int16_t> shipped(const char* name) {
    const std::string bytes =
        readAll((ZefFile::ZefPathHelper::getAppMainFolder() / "res" / "sound" / name).string());
    return bytes.size() > 44 ? samplesOf(bytes.substr(44)) : std::vector<int16_t>();
}

class SoundOnPulse : public ::testing::Test {
protected:
    void SetUp() override {
        server_ = PrivateSoundServer::shared(&whyNot_);
        if (!server_) GTEST_SKIP() << "no private sound server: " << whyNot_;
        host_ = std::make_unique<ZefTest::TestHost>(
            ZefTest::TestHost::Audio{ZefVoice::VoiceBackend::Simulated, server_->address(), Sound::PlayerKind::Server});
        player_ = std::dynamic_pointer_cast<Sound::CanberraSoundPlayer>(Sound::player());
        ASSERT_TRUE(player_) << "the host plays on the server";
        settings_ = ZefTest::registerFake<ZefTest::SettingsManagerFake>(journal_, "", &made_);
        settingsManager_ = getSettingsManager();  // held: the fake lives while somebody does
        ASSERT_TRUE(settingsManager_);
        ASSERT_EQ(made_.size(), 1u);
    }
    void TearDown() override { stopRecording(); }

    // Records the default sink's monitor into a new file, from the moment the recording runs.
    void startRecording() {
        stopRecording();
        recording_ = server_->file("monitor-" + std::to_string(++recordings_) + ".raw");
        recorder_ = server_->spawn({"parec", "--raw", std::string("--device=") + PrivateSoundServer::kSinkA + ".monitor",
                                    "--format=s16le", "--rate=" + std::to_string(kRate), "--channels=1",
                                    "--latency-msec=20"},
                                   recording_);
        ASSERT_GT(recorder_, 0);
        ASSERT_TRUE(eventually([&] { return readAll(recording_).size() >= kRate / 10 * 2; }, kLimit));
    }
    void stopRecording() {
        if (recorder_ > 0) PrivateSoundServer::stop(recorder_);
        recorder_ = -1;
    }
    // What was recorded once a sound has come and ended (followed by a stretch of silence).
    bool waitForSoundEnd(std::vector<int16_t>* out) {
        return eventually(
            [&] {
                *out = samplesOf(readAll(recording_));
                size_t last = out->size();
                for (size_t i = out->size(); i-- > 0;) {
                    if (std::abs((*out)[i]) > kLoud) {
                        last = i;
                        break;
                    }
                }
                return last < out->size() && out->size() - last > static_cast<size_t>(kQuietAfter * kRate);
            },
            kLimit);
    }

    std::string whyNot_;
    PrivateSoundServer* server_ = nullptr;
    std::unique_ptr<ZefTest::TestHost> host_;
    std::shared_ptr<Sound::CanberraSoundPlayer> player_;
    ZefTest::Journal journal_;
    std::vector<ZefTest::SettingsManagerFake*> made_;
    std::shared_ptr<void> settings_;
    std::shared_ptr<ZefCore::ISettingsManager> settingsManager_;
    std::string recording_;
    pid_t recorder_ = -1;
    int recordings_ = 0;
};

// What the manager plays reaches the sink: about as long as the file is loud, as loud as it is.
TEST_F(SoundOnPulse, EachNotificationSoundReachesTheSink) {
    ZefCore::SoundManager manager;
    struct Case {
        const char* file;
        std::function<void()> play;
    };
    const Case cases[] = {
        {"message.wav", [&] { manager.playMessageSound(); }},
        {"nudge.wav", [&] { manager.playNudgeSound(); }},
        {"join.wav", [&] { manager.playJoinSound(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        const std::vector<int16_t> file = shipped(c.file);
        ASSERT_GT(loudSeconds(file), 0.1) << "the build makes the sounds beside the program";
        startRecording();
        c.play();
        std::vector<int16_t> heard;
        ASSERT_TRUE(waitForSoundEnd(&heard));
        EXPECT_NEAR(loudSeconds(heard), loudSeconds(file), 0.3 * loudSeconds(file));
    }
}

// Sounds switched off, or a file that is not there: nothing reaches the sink. A sound played
// after it marks the point by which it would have been heard; the sink then holds that one alone.
TEST_F(SoundOnPulse, NothingReachesTheSinkWhenSwitchedOffOrWithoutAFile) {
    ZefCore::SoundManager manager;
    const std::string missing = host_->dataDir() + "/no-such.wav";
    const std::wstring missingWide = ZefUtils::Utf8ToWide(missing);
    ZefTest::LogCapture log;
    struct Case {
        const char* what;
        std::function<void()> play;
    };
    const Case cases[] = {
        {"switched off", [&] {
             made_[0]->settings.enableSound = false;
             manager.playJoinSound();
             manager.playNudgeSound();
         }},
        {"missing file, through the manager", [&] { manager.playSound(missingWide.c_str()); }},
        {"missing file, straight to the player", [&] { player_->play(missing); }},
    };
    const double marker = loudSeconds(shipped("message.wav"));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        made_[0]->settings.enableSound = true;
        startRecording();
        c.play();
        ASSERT_TRUE(player_->waitIdle(kLimit));
        made_[0]->settings.enableSound = true;
        manager.playMessageSound();
        std::vector<int16_t> heard;
        ASSERT_TRUE(waitForSoundEnd(&heard));
        EXPECT_NEAR(loudSeconds(heard), marker, 0.3 * marker);
    }
    // The player says why the file did not play.
    EXPECT_EQ(log.count("play_sound_failed|path=" + missing), 1u);
}

// The host plays on the sound server when one answers and logs sounds otherwise; the report
// names the player in use.
TEST(SoundPlayerChoice, TheSoundServerWhenItAnswersElseSoundsAreLogged) {
    std::string whyNot;
    PrivateSoundServer* server = PrivateSoundServer::shared(&whyNot);
    if (!server) GTEST_SKIP() << "no private sound server: " << whyNot;
    const std::string nobody = "unix:" + server->file("nobody-listens");
    struct Case {
        Sound::PlayerKind kind;
        std::string server;
        bool onServer;
        std::string report;
    };
    const Case cases[] = {
        {Sound::PlayerKind::Default, server->address(), true, "sound player: libcanberra on the sound server at "},
        {Sound::PlayerKind::Server, server->address(), true, "sound player: libcanberra on the sound server at "},
        {Sound::PlayerKind::None, server->address(), false, "sound player: none (sounds are logged)"},
        {Sound::PlayerKind::Default, nobody, false, "sound player: none (sounds are logged; no sound server: "},
        {Sound::PlayerKind::Server, nobody, false, "sound player: none (sounds are logged; no sound server: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server + " " + std::to_string(static_cast<int>(c.kind)));
        ZefTest::TestHost host(ZefTest::TestHost::Audio{ZefVoice::VoiceBackend::Simulated, c.server, c.kind});
        std::string line;
        for (const std::string& l : host.host().report())
            if (l.rfind("sound player: ", 0) == 0) line = l;
        EXPECT_EQ(line.rfind(c.report, 0), 0u) << line;
        EXPECT_EQ(std::dynamic_pointer_cast<Sound::CanberraSoundPlayer>(Sound::player()) != nullptr, c.onServer);
        EXPECT_EQ(host.host().soundPlayer() != nullptr, !c.onServer);
        EXPECT_TRUE(Sound::player());
    }
}

}  // namespace
