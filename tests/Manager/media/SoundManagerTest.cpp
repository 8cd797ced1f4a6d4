/*
 * Checks when SoundManager plays a file and how its sound flag follows the launch state, the
 * application state and the run mode. The fixture points the application folder at a temporary one
 * with three tiny sound files, and reads back the paths the host's sound player was given.
 * Settings come from a fake manager that a test may also leave out. The state hooks do their work
 * on the logic thread, so tests drain that thread before reading the flag.
 */
#include "Manager/media/SoundManager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "host/basekit/StringUtil.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "host/filesystem/PathHelper.h"
#include "host/platform/ZefPlatform.h"
#include "host/sound/SoundPlayer.h"
#include "runtime/ObjectGetters.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ManagerFakes.h"
#include "tests/support/TaskSync.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestHost.h"

namespace {

namespace fs = boost::filesystem;
using Strings = std::vector<std::string>;
using ZefCore::SoundManager;

// Logged once for each sound played while there is no settings manager, so its count tells whether
// the settings were looked up in vain.
const char kVerifyText[] = "Failed to get setting manager";

class SoundManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The application folder is set through static calls and outlives the test, so the old one
        // is kept here and put back in TearDown.
        previousAppFolder_ = fshelper::PathHelper::getAppFolder();
        fshelper::PathHelper::setAppFolder(fs::path(app_.path()));
        soundDir_ = fs::path(app_.path()) / "res" / "sound";
        fs::create_directories(soundDir_);
        for (const char* name : {"message.wav", "nudge.wav", "join.wav"}) writeFile(soundDir_ / name);
        host_.host().soundPlayer()->clear();
    }
    void TearDown() override { fshelper::PathHelper::setAppFolder(previousAppFolder_); }

    // Four bytes are enough: the tests compare the paths handed to the player, not the audio.
    static void writeFile(const fs::path& path) { std::ofstream(path.string()) << "RIFF"; }
    std::string sound(const char* name) const { return (soundDir_ / name).string(); }
    Strings played() { return host_.host().soundPlayer()->played(); }

    ZefTest::TestHost host_;
    ZefTest::TempDir app_;
    fs::path soundDir_;
    fs::path previousAppFolder_;
};

// Of the four, just kSoundOff silences the manager. Without a settings snapshot, or without a
// settings manager, sounds are played as if enabled.
enum class SettingsCase { kSoundOn, kSoundOff, kNoSnapshot, kNoManager };

TEST_F(SoundManagerTest, EveryOperationPlaysItsFileOnlyWhenTheSettingsAllow) {
    const fs::path other = fs::path(app_.path()) / "other.wav";
    writeFile(other);
    const std::wstring otherWide = ZefUtils::Utf8ToWide(other.string());

    struct Operation {
        const char* name;
        std::function<void(SoundManager&)> call;
        std::string file;
    };
    const std::vector<Operation> operations = {
        {"message", [](SoundManager& m) { m.playMessageSound(); }, sound("message.wav")},
        {"nudge", [](SoundManager& m) { m.playNudgeSound(); }, sound("nudge.wav")},
        {"join", [](SoundManager& m) { m.playJoinSound(); }, sound("join.wav")},
        {"path", [&otherWide](SoundManager& m) { m.playSound(otherWide.c_str()); }, other.string()},
    };
    for (SettingsCase settingsCase :
         {SettingsCase::kSoundOn, SettingsCase::kSoundOff, SettingsCase::kNoSnapshot, SettingsCase::kNoManager}) {
        // These are local to one case, so the fake and its registration are gone before kNoManager
        // runs, which needs the look-up to find nothing.
        ZefTest::Journal journal;
        std::vector<ZefTest::SettingsManagerFake*> made;
        std::shared_ptr<void> registration;
        std::shared_ptr<ZefCore::ISettingsManager> settingsManager;  // the one the manager gets
        if (settingsCase != SettingsCase::kNoManager) {
            registration = ZefTest::registerFake<ZefTest::SettingsManagerFake>(journal, "", &made);
            // The look-up creates the fake and so fills made. Holding the result keeps that
            // instance alive, so the settings written below are the ones SoundManager reads.
            settingsManager = getSettingsManager();
            ASSERT_TRUE(settingsManager);
            ASSERT_EQ(made.size(), 1u);
            made[0]->settings.enableSound = settingsCase != SettingsCase::kSoundOff;
            made[0]->noSnapshot = settingsCase == SettingsCase::kNoSnapshot;
        }
        SoundManager manager;
        for (const Operation& op : operations) {
            SCOPED_TRACE(std::string(op.name) + " case " + std::to_string(static_cast<int>(settingsCase)));
            host_.host().soundPlayer()->clear();
            // A fresh capture for each operation, so that the count below belongs to this one
            // call.
            ZefTest::LogCapture log;
            op.call(manager);
            const Strings expected =
                settingsCase == SettingsCase::kSoundOff ? Strings{} : Strings{op.file};
            EXPECT_EQ(played(), expected);
            EXPECT_EQ(log.count(kVerifyText), settingsCase == SettingsCase::kNoManager ? 1u : 0u);
        }
    }
}

// Covers a missing file, a folder, a null path, a FIFO and an empty path. The empty log shows that
// the file is checked before the settings are looked up. The FIFO matters because opening one for
// reading blocks until a writer comes.
TEST_F(SoundManagerTest, WhatIsNoRegularFilePlaysNothingAndLogsNothing) {
    fs::remove(soundDir_ / "join.wav");
    const fs::path fifo = fs::path(app_.path()) / "pipe.wav";
    ASSERT_EQ(::mkfifo(fifo.string().c_str(), 0600), 0);
    const std::wstring folder = ZefUtils::Utf8ToWide(soundDir_.string());
    const std::wstring fifoWide = ZefUtils::Utf8ToWide(fifo.string());

    SoundManager manager;  // no settings manager: a played sound would log as well
    ZefTest::LogCapture log;
    manager.playJoinSound();
    manager.playSound(folder.c_str());
    manager.playSound(nullptr);
    manager.playSound(fifoWide.c_str());
    manager.playSound(L"");
    EXPECT_EQ(played(), Strings{});
    EXPECT_EQ(log.lines().size(), 0u);

    manager.playNudgeSound();  // the same manager still plays what exists
    EXPECT_EQ(played(), Strings{sound("nudge.wav")});
}

TEST_F(SoundManagerTest, FlagStartsClearedOnlyWhenLaunchedConnected) {
    struct Case {
        bool storeFlag;
        bool flag;
        uint32_t connection;
        bool expected;
    };
    // The flag starts false just for a stored true together with connection state 2. The case that
    // stores nothing must come first, because a stored value stays in the configuration for the
    // cases after it.
    for (const Case& c : {Case{false, false, 2, true}, Case{true, false, 2, true}, Case{true, true, 1, true},
                          Case{true, true, 2, false}}) {
        SCOPED_TRACE(std::to_string(c.storeFlag) + std::to_string(c.flag) + std::to_string(c.connection));
        if (c.storeFlag) {
            ASSERT_TRUE(host_.config()->setBool(Config::Ids::kLaunchFlag, c.flag));
        }
        host_.host().platform()->setConnectionState(c.connection);
        SoundManager manager;
        EXPECT_EQ(manager.soundFlag(), c.expected);
    }
}

TEST_F(SoundManagerTest, HooksRunOnTheLogicThreadAndFollowStateAndRunMode) {
    ASSERT_TRUE(host_.config()->setBool(Config::Ids::kLaunchFlag, true));
    host_.host().platform()->setConnectionState(2);
    SoundManager manager;
    ASSERT_FALSE(manager.soundFlag());

    // The worker is joined before the drain, so whatever the hook queued is already in line when
    // the drain starts.
    auto fromWorker = [](std::function<void()> call) {
        std::thread worker(std::move(call));
        worker.join();
        ASSERT_TRUE(ZefTest::drainLogicThread());
    };
    // Other changes of state leave it alone.
    fromWorker([&] { manager.onAppStateChanged(Zef::kAppStateStarting, Zef::kAppStateRunning); });
    EXPECT_FALSE(manager.soundFlag());
    // Reaching the running state sets the flag when it comes from signing in; the same target
    // reached from starting, above, does not.
    fromWorker([&] { manager.onAppStateChanged(Zef::kAppStateSigningIn, Zef::kAppStateRunning); });
    EXPECT_TRUE(manager.soundFlag());

    // Bit 0 of the mode decides: 0x2 to 0x3 sets it and clears the flag, 0x3 to 0x1 keeps it and
    // changes nothing, 0x1 to 0x2 clears it and sets the flag.
    fromWorker([&] { manager.onRunModeChanged(0x2, 0x3); });
    EXPECT_FALSE(manager.soundFlag());
    fromWorker([&] { manager.onRunModeChanged(0x3, 0x1); });  // bit 0 stays set
    EXPECT_FALSE(manager.soundFlag());
    fromWorker([&] { manager.onRunModeChanged(0x1, 0x2); });
    EXPECT_TRUE(manager.soundFlag());

    // The platform's own change reaches the observer.
    fromWorker([&] { manager.onRunModeChanged(0x0, 0x1); });
    // The flag has to be false here, or the check after the platform's change would prove nothing.
    ASSERT_FALSE(manager.soundFlag());
    fromWorker([&] {
        host_.host().platform()->setAppState(Zef::kAppStateSigningIn);
        host_.host().platform()->setAppState(Zef::kAppStateRunning);
    });
    EXPECT_TRUE(manager.soundFlag());
}

TEST_F(SoundManagerTest, HookQueuedAtDestructionNeverRuns) {
    auto manager = std::make_unique<SoundManager>();
    // Holding the logic thread keeps both hook calls queued until the manager is gone. The drain
    // after the release then gives them their chance to run, and they must not take it.
    ZefTest::ThreadBlocker blocker(ZefTaskManager::TaskPool::getInstance(), ZEF_THREADNAME_COMMON_LOGIC);
    ASSERT_TRUE(blocker.waitStarted());
    manager->onAppStateChanged(Zef::kAppStateSigningIn, Zef::kAppStateRunning);
    manager->onRunModeChanged(0x0, 0x1);
    manager.reset();  // a queued call that ran now would touch freed memory
    blocker.release();
    EXPECT_TRUE(ZefTest::drainLogicThread());
}

}  // namespace
