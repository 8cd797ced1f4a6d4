/*
 * Checks that game, overlay, tag and file-version records survive being written, closed and read
 * back, and that a flush leaves complete main files. The round-trip tests save awkward texts and
 * extreme numbers, overwrite some records, reopen, and compare against values worked out from the
 * loop index. Several result containers are filled beforehand to show that the getters add to them
 * and do not clear them. The bad-row test plants rows by raw SQL while the database is closed, and
 * the flush test copies the files of a running host and opens the copies.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/basekit/StringUtil.h"
#include "host/config/ConfigIds.h"
#include "host/config/ZefConfig.h"
#include "host/linkhub/Keys.h"
#include "host/linkhub/ObjBase.h"
#include "tests/host/database/DatabaseTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/RawSqlite.h"
#include "tests/support/TestHost.h"

namespace {

class DatabaseGameTest : public ZefTest::DatabaseFixture {};

// Mixes non-ASCII letters, a space and double quotes, to try both the conversion of wide text and
// the quoting on its way to the file and back.
const std::wstring kIconPath = L"/home/ĳ/图标 \"x\"/游戏.png";

Data::UserRecentGameListInfo recent(uint64_t uid, uint32_t gameId, int64_t logTime, const std::wstring& icon) {
    Data::UserRecentGameListInfo entry;
    entry.uid = uid;
    entry.gameId = gameId;
    entry.logTime = logTime;
    entry.iconPath = icon;
    return entry;
}

TEST_F(DatabaseGameTest, GameRecordsRecentListsAndUserGameDataRoundTrip) {
    const auto texts = ZefTest::hostileTexts();
    // Ids start at 1, so the game with id n holds texts[n - 1], flag n - 1 and expiry 1000 + n -
    // 1; the checks after the reopen undo this shift.
    for (size_t i = 0; i < texts.size(); ++i) {
        ASSERT_TRUE(db_->saveGameDataInfo(Data::GameDataInfo(static_cast<uint32_t>(i + 1), texts[i], kIconPath,
                                                             static_cast<uint32_t>(i), 1000 + i)));
        Data::UserGameInfo game;
        game.uid = 7;
        game.gameId = static_cast<uint32_t>(i + 1);
        game.field4 = texts[i];
        // Takes the next text, wrapping to the first at the end, so that the two text fields
        // differ wherever neighbouring texts do and a swap of their columns would show.
        game.field3 = texts[(i + 1) % texts.size()];
        // The largest 32-bit value, which would come back changed if it were stored or read as a
        // signed 32-bit number.
        game.field5 = 0xFFFFFFFFu;
        game.updateTime = 123 + i;
        ASSERT_TRUE(db_->saveUserGameInfo(game));
    }
    // field3 is left empty on purpose: it held a text in the first save, so reading it back empty
    // proves that the whole record was replaced and not merged.
    Data::UserGameInfo replaced;
    replaced.uid = 7;
    replaced.gameId = 1;
    replaced.field4 = "second";
    ASSERT_TRUE(db_->saveUserGameInfo(replaced));  // (uid, game) replaced
    Data::UserGameInfo otherUser = replaced;
    otherUser.uid = 8;
    ASSERT_TRUE(db_->saveUserGameInfo(otherUser));
    ASSERT_TRUE(db_->saveGameDataInfo(Data::GameDataInfo(1, "renamed", L"", 3, 5)));
    // Only the icon of game 2 may change; its name, flag and expiry are compared with the loop's
    // values below.
    ASSERT_TRUE(db_->updateGameIcon(2, L"/icons/новый.png"));
    {
        ZefTest::LogCapture log;
        // Updating an unknown id fails and must not create a record, which the count of games
        // after the reopen confirms.
        EXPECT_FALSE(db_->updateGameIcon(999, L"/nowhere"));
        EXPECT_TRUE(log.contains("db_no_game_record|id=999"));
    }

    ASSERT_TRUE(db_->saveUserRecentGameList(7, {recent(7, 3, 30, kIconPath), recent(7, 1, 10, L"")}, 500));
    // The games 9, 2, 4 with times 90, 95, -1 are sorted neither by id nor by time, so reading
    // them back in this order proves that the position itself is kept.
    ASSERT_TRUE(db_->saveUserRecentGameList(7, {recent(7, 9, 90, L"/a"), recent(7, 2, 95, L"/b"), recent(7, 4, -1, L"")}, 600));
    // An empty list is still saved as something: uid 8 must come back with an entry of no games
    // and with its time of 700.
    ASSERT_TRUE(db_->saveUserRecentGameList(8, {}, 700));
    reopen();

    std::vector<Data::GameDataInfo> games;
    ASSERT_TRUE(db_->getGameDataInfoList(games));
    ASSERT_EQ(games.size(), texts.size());
    for (const auto& game : games) {
        SCOPED_TRACE(game.id);
        const size_t i = game.id - 1;
        if (game.id == 1) {
            EXPECT_EQ(game.name, "renamed");
            EXPECT_TRUE(game.iconPath.empty());
            EXPECT_EQ(game.flag, 3u);
            EXPECT_TRUE(game.displayable);
            EXPECT_FALSE(game.valid);
            continue;
        }
        EXPECT_TRUE(game.name == texts[i]);
        EXPECT_TRUE(game.iconPath == (game.id == 2 ? std::wstring(L"/icons/новый.png") : kIconPath));
        EXPECT_EQ(game.flag, i);
        EXPECT_EQ(game.expireTime, 1000 + i);
        // The two flag bits work in opposite ways: the bit worth 2 makes a game invalid, while the
        // bit worth 1 makes it displayable. Flag 1 is valid and displayable, flag 2 is neither,
        // and flag 3 is displayable but not valid.
        EXPECT_EQ(game.valid, (i & 2) == 0);
        EXPECT_EQ(game.displayable, (i & 1) != 0);
    }

    std::unordered_map<uint64_t, std::unordered_map<uint32_t, Data::UserGameInfo>> userGames;
    // Put in by the caller before the read; it must still be there afterwards, beside the records
    // of uid 7.
    userGames[9][1].field4 = "caller's";
    ASSERT_TRUE(db_->getUserGameInfos(7, userGames));
    EXPECT_EQ(userGames.size(), 2u);  // the other user's record is not added
    EXPECT_EQ(userGames[9][1].field4, "caller's");
    ASSERT_EQ(userGames[7].size(), texts.size());
    EXPECT_EQ(userGames[7][1].field4, "second");
    EXPECT_TRUE(userGames[7][1].field3.empty());
    for (size_t i = 1; i < texts.size(); ++i) {
        const Data::UserGameInfo& got = userGames[7][static_cast<uint32_t>(i + 1)];
        EXPECT_TRUE(got.field4 == texts[i]) << i;
        EXPECT_TRUE(got.field3 == texts[(i + 1) % texts.size()]) << i;
        EXPECT_EQ(got.field5, 0xFFFFFFFFu);
        EXPECT_EQ(got.updateTime, 123 + i);
    }

    std::unordered_map<uint64_t, std::vector<Data::UserRecentGameListInfo>> lists;
    // A time for a user with no saved list, which the read must leave as it is.
    std::unordered_map<uint64_t, uint32_t> times{{3, 33}};
    ASSERT_TRUE(db_->getUserRecentGameLists(lists, times));
    ASSERT_EQ(lists[7].size(), 3u);  // replaced whole, in its order
    EXPECT_EQ(lists[7][0].gameId, 9u);
    EXPECT_EQ(lists[7][0].iconPath, L"/a");
    EXPECT_EQ(lists[7][1].gameId, 2u);
    EXPECT_EQ(lists[7][2].gameId, 4u);
    EXPECT_EQ(lists[7][2].logTime, -1);
    EXPECT_EQ(lists[7][2].uid, 7u);
    // count has to come first, because lists[8] would itself create the empty entry being tested
    // for.
    EXPECT_TRUE(lists.count(8) && lists[8].empty());
    EXPECT_EQ(times[7], 600u);
    EXPECT_EQ(times[8], 700u);
    EXPECT_EQ(times[3], 33u);
}

TEST_F(DatabaseGameTest, OverlayTextsAndClientFilesRoundTrip) {
    const auto texts = ZefTest::hostileTexts();
    for (size_t i = 0; i < texts.size(); ++i) ASSERT_TRUE(db_->saveVoiceOverlayConfig(static_cast<uint32_t>(i), texts[i]));
    ASSERT_TRUE(db_->saveVoiceOverlayConfig(1, "{\"second\":true}"));  // one text per app id
    // File 3 is saved before file 1, yet the list is expected in order of file id. The second save
    // of file 1 replaces version 7 by 8, which leaves two entries.
    ASSERT_TRUE(db_->saveFileVersion(Data::FileVersionInfo(3, 0xFFFFFFFFu, texts[3])));
    ASSERT_TRUE(db_->saveFileVersion(Data::FileVersionInfo(1, 7, "zefhost")));
    ASSERT_TRUE(db_->saveFileVersion(Data::FileVersionInfo(1, 8, "zefhost")));
    reopen();

    std::unordered_map<uint32_t, std::string> configs{{500, "caller's"}};
    ASSERT_TRUE(db_->getVoiceOverlayConfigs(configs));
    // One entry for each text, plus the caller's own under 500; the second save for id 1 adds
    // none.
    EXPECT_EQ(configs.size(), texts.size() + 1);
    EXPECT_EQ(configs[1], "{\"second\":true}");
    EXPECT_EQ(configs[500], "caller's");
    // Id 1 was overwritten above and no longer holds its text from the loop, so the comparison
    // goes on from 2.
    for (size_t i = 2; i < texts.size(); ++i) EXPECT_TRUE(configs[static_cast<uint32_t>(i)] == texts[i]) << i;

    std::vector<Data::FileVersionInfo> files;
    ASSERT_TRUE(db_->getFileVersionList(files));
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].fileId, 1u);
    EXPECT_EQ(files[0].version, 8u);
    EXPECT_EQ(files[1].fileId, 3u);
    EXPECT_EQ(files[1].version, 0xFFFFFFFFu);
    EXPECT_TRUE(files[1].name == texts[3]);
}

TEST_F(DatabaseGameTest, BadRowsOfTheNewTablesAreSkipped) {
    ASSERT_TRUE(db_->saveVoiceOverlayConfig(1, "{}"));
    ASSERT_TRUE(db_->saveTagInfo(Data::TagInfo(1, "ok", 0)));
    db_.reset();
    std::string error;
    // SQLite accepts these rows, so it is left to the reader to turn them away. They hold a
    // negative id, a negative number in a tag, text in the last column of a user, and 1.5 where a
    // game's flag should be whole.
    ASSERT_TRUE(ZefTest::execRawSql(dbPath(),
                                    "INSERT INTO voice_overlay VALUES(-5, X'00');"
                                    "INSERT INTO tags VALUES(2, 'name', -1);"
                                    "INSERT INTO user_basic VALUES(3, X'', X'', X'', 'v');"
                                    "INSERT INTO game_data VALUES(4, X'', X'', 1.5, 0);",
                                    &error))
        << error;
    ZefTest::LogCapture log;
    reopen();
    std::unordered_map<uint32_t, std::string> configs;
    ASSERT_TRUE(db_->getVoiceOverlayConfigs(configs));
    EXPECT_EQ(configs.size(), 1u);
    std::map<uint64_t, Data::TagInfo> tags;
    ASSERT_TRUE(db_->getTagList(tags));
    EXPECT_EQ(tags.size(), 1u);
    std::vector<Data::UserInfo> users;
    ASSERT_TRUE(db_->getUserInfoList(users));
    EXPECT_TRUE(users.empty());
    std::vector<Data::GameDataInfo> games;
    ASSERT_TRUE(db_->getGameDataInfoList(games));
    EXPECT_TRUE(games.empty());
    // Each table was read once after the reopen, so each bad row must be logged exactly once.
    for (const char* table : {"voice_overlay", "tags", "user_basic", "game_data"}) {
        EXPECT_EQ(log.count(std::string("db_bad_row|table=") + table), 1u) << table;
    }
}

// After a write and a flush, the main files hold the value on their own: a copy without the
// -wal file opens and has it.
TEST(DatabaseFlushTest, FlushPutsTheDatabaseAndTheConfigurationIntoTheirMainFiles) {
    ZefTest::TestHost host;
    auto db = Framework::GetObjBase()->getObject<Database::IDatabaseManager>(Keys::kDatabaseManager);
    ASSERT_TRUE(db);
    auto config = host.config();
    ASSERT_TRUE(config);
    ASSERT_TRUE(config->setString(Config::Ids::kLanguage, "flushed-language"));
    ASSERT_TRUE(db->saveVoiceOverlayConfig(42, "flushed-row"));
    const std::string configPath = host.dataDir() + "/" + Config::ZefConfig::kFileName;
    const std::string dbPath = host.dataDir() + "/" + Database::DatabaseManager::kFileName;
    // Both journals must hold something before the flush; if the values had gone straight to the
    // main files, the copies would prove nothing.
    ASSERT_GT(ZefTest::readFileBytes(configPath + "-wal").size(), 0u);
    ASSERT_GT(ZefTest::readFileBytes(dbPath + "-wal").size(), 0u);

    // Called on the database alone, yet the configuration's main file is checked below as well, so
    // this one call has to reach both.
    ASSERT_TRUE(db->flush());

    ZefTest::TempDir copy;
    // The host is still running while its files are copied, so the values cannot have reached the
    // main files through the journal being folded in at close.
    ZefTest::writeFileBytes(copy.file(Config::ZefConfig::kFileName), ZefTest::readFileBytes(configPath));
    ZefTest::writeFileBytes(copy.file(Database::DatabaseManager::kFileName), ZefTest::readFileBytes(dbPath));
    // The key file goes along, owner-only as a key must be, so the copy is a complete database
    // folder.
    const std::string keyCopy = copy.file(Database::DatabaseSeal::kKeyFileName);
    ZefTest::writeFileBytes(keyCopy,
                            ZefTest::readFileBytes(host.dataDir() + "/" + Database::DatabaseSeal::kKeyFileName));
    // Opening refuses a key file that group or others may read, so the copy's mode is set here and
    // not left to the process's defaults.
    ASSERT_EQ(::chmod(keyCopy.c_str(), 0600), 0);
    std::string error;
    auto copiedConfig = Config::ZefConfig::open(copy.file(Config::ZefConfig::kFileName), &error);
    ASSERT_TRUE(copiedConfig) << error;
    std::string language;
    EXPECT_TRUE(copiedConfig->getString(Config::Ids::kLanguage, language));
    EXPECT_EQ(language, "flushed-language");
    // The database is opened by folder, because it looks for its key beside its main file, whereas
    // the configuration above is opened by the path of its file.
    auto copiedDb = Database::DatabaseManager::open(copy.path(), &error);
    ASSERT_TRUE(copiedDb) << error;
    std::unordered_map<uint32_t, std::string> configs;
    ASSERT_TRUE(copiedDb->getVoiceOverlayConfigs(configs));
    EXPECT_EQ(configs[42], "flushed-row");
}

}  // namespace
