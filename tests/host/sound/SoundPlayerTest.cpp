/*
 * Checks the process-wide sound player that a host installs at start and removes at stop.
 * Sound::playFile passes a path to whichever player is current, and the null player only records
 * and logs it. The tests play from several threads, after the host has stopped, and through a
 * player that replaced the host's own, to pin down who owns the global slot at each moment.
 */
#include "host/sound/SoundPlayer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/LogCapture.h"
#include "tests/support/TestHost.h"

namespace {

TEST(SoundPlayer, TheHostsNullPlayerRecordsAndLogsEveryPathFromAnyThread) {
    ZefTest::LogCapture log;
    ZefTest::TestHost host;
    auto player = host.host().soundPlayer();
    ASSERT_TRUE(player);
    EXPECT_EQ(Sound::player(), player);

    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([i] { Sound::playFile("/snd/" + std::to_string(i) + " \xc3\xa9.wav"); });
    }
    for (auto& t : threads) t.join();

    std::vector<std::string> played = player->played();
    // The threads finish in any order, so the record is sorted before it is compared.
    std::sort(played.begin(), played.end());
    EXPECT_EQ(played, (std::vector<std::string>{"/snd/0 \xc3\xa9.wav", "/snd/1 \xc3\xa9.wav", "/snd/2 \xc3\xa9.wav",
                                                "/snd/3 \xc3\xa9.wav"}));
    size_t lines = 0;
    for (const auto& line : log.lines()) {
        // Only lines that begin with this text count, so other log lines that arrive while the
        // host runs do not disturb the total.
        if (line.message.find("play_sound|path=/snd/") == 0) {
            EXPECT_EQ(line.level, 0);
            ++lines;
        }
    }
    EXPECT_EQ(lines, 4u);

    host.host().stop();
    EXPECT_FALSE(Sound::player());
    Sound::playFile("/snd/after-stop.wav");  // no player: nothing happens
    // The test's own shared pointer keeps the player alive after the stop, so its record can still
    // be read and must not have grown.
    EXPECT_EQ(player->played().size(), 4u);
}

TEST(SoundPlayer, AHostStopLeavesAPlayerThatReplacedItsOwn) {
    auto mine = std::make_shared<Sound::NullSoundPlayer>();
    {
        ZefTest::TestHost host;
        auto previous = Sound::setPlayer(mine);
        EXPECT_EQ(previous, host.host().soundPlayer());
        Sound::playFile("a.wav");
        // The path went to the replacement alone. The host's player still exists but is no longer
        // the current one.
        EXPECT_TRUE(host.host().soundPlayer()->played().empty());
    }
    // The host has been stopped by the end of the block above. It may clear the slot only while
    // its own player is in it.
    EXPECT_EQ(Sound::player(), mine);
    EXPECT_EQ(mine->played(), std::vector<std::string>{"a.wav"});
    // The slot is global, so the test empties it itself rather than leave its player to later
    // tests.
    Sound::removePlayer(mine);
    EXPECT_FALSE(Sound::player());
}

}  // namespace
