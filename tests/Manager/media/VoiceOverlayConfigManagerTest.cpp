#include "Manager/media/VoiceOverlayConfigManager.h"

#include <gtest/gtest.h>

#include <json/json.h>

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "host/cipherkit/CryptUtil.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "host/config/ZefConfig.h"
#include "host/database/DatabaseManager.h"
#include "host/linkhub/Keys.h"
#include "host/linkhub/ObjBase.h"
#include "runtime/load/Registration.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestHost.h"

namespace {

using ZefCore::IVoiceOverlayConfigManager;
using ZefCore::VoiceOverlayConfig;
using ZefCore::VoiceOverlayConfigManager;
using ZefCore::VoiceOverlayConfigs;
using Names = std::unordered_map<uint32_t, std::string>;

const char kTwoForSeven[] = R"([{"app_id":7,"process_name":"a.exe"},{"app_id":7,"process_name":"b.exe"}])";

Names names(const VoiceOverlayConfigs& table) {
    Names out;
    for (const auto& row : table) {
        EXPECT_EQ(row.first, row.second.appId);
        out[row.first] = row.second.processName;
    }
    return out;
}

std::string encoded(const std::string& text) {
    std::string out;
    EXPECT_TRUE(CryptUtil::TEACompressAndEncrypt(text, out));
    return out;
}

class VoiceOverlayTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(CryptUtil::setDataFileKey("0123456789abcdef")); }
    void TearDown() override { CryptUtil::clearDataFileKey(); }

    void storeFile(const std::string& bytes) {
        ASSERT_TRUE(host_.config()->setDataFile(Config::Ids::kVoiceOverlayListFile, bytes));
    }
    void storeRecord(uint32_t appId, const std::string& text) {
        ASSERT_TRUE(host_.host().databaseManager()->saveVoiceOverlayConfig(appId, text));
    }
    // Built as the registry's creator builds it.
    static Names load() {
        VoiceOverlayConfigManager manager;
        manager.initFromFile();
        manager.initFromDatabase();
        return names(manager.getConfigs());
    }

    ZefTest::TestHost host_;
};

TEST_F(VoiceOverlayTest, FileTableKeepsTheLastRecordOfAnApplication) {
    storeFile(encoded(kTwoForSeven));
    EXPECT_EQ(load(), (Names{{7, "b.exe"}}));
}

TEST_F(VoiceOverlayTest, FileThatIsNoArrayOrNoFileGivesAnEmptyTableAndSkipsTheDatabase) {
    storeRecord(7, R"({"app_id":7,"process_name":"c.exe"})");
    for (const std::string& bytes : {encoded(R"({"app_id":7,"process_name":"a.exe"})"), encoded("[{\"app_id\":7"),
                                     std::string(kTwoForSeven), std::string()}) {
        SCOPED_TRACE(bytes.size());
        storeFile(bytes);
        EXPECT_TRUE(load().empty());
    }
}

TEST_F(VoiceOverlayTest, ElementsOfTheWrongShapeAreSkippedWithTheirIndex) {
    storeFile(encoded(R"([1, "x", [], null, {"app_id":-1}, {"app_id":"x"}, {"app_id":4294967296},
        {"app_id":8,"process_name":{}}, {"process_name":"n.exe"}, {"app_id":5.5},
        {"app_id":4294967295,"process_name":"max.exe"}, {"app_id":3,"process_name":null}])"));
    ZefTest::LogCapture log;
    EXPECT_EQ(load(), (Names{{4294967295u, "max.exe"}, {3, ""}}));
    for (unsigned i = 0; i < 10; ++i) {
        EXPECT_EQ(log.count("voice_overlay_bad_item|index=" + std::to_string(i)), 1u) << i;
    }
    EXPECT_FALSE(log.contains("voice_overlay_bad_item|index=10"));
    EXPECT_FALSE(log.contains("voice_overlay_bad_item|index=11"));
}

TEST_F(VoiceOverlayTest, StoredRecordsReplaceListedOnesOnly) {
    storeFile(encoded(R"([{"app_id":7,"process_name":"b.exe"},{"app_id":8,"process_name":"h.exe"}])"));
    struct Case {
        const char* name;
        std::string text;
        Names expected;
        bool logged;
    };
    const std::vector<Case> cases = {
        {"replaces", R"({"app_id":7,"process_name":"c.exe"})", {{7, "c.exe"}, {8, "h.exe"}}, false},
        {"keeps what it lacks", R"({"app_id":7})", {{7, "b.exe"}, {8, "h.exe"}}, false},
        {"unparsable", R"({"app_id":7,"process_name":"c.e)", {{7, "b.exe"}, {8, "h.exe"}}, true},
        {"wrong type", R"({"app_id":7,"process_name":3})", {{7, "b.exe"}, {8, "h.exe"}}, true},
        {"not an object", R"(["c.exe"])", {{7, "b.exe"}, {8, "h.exe"}}, true},
        {"other app id", R"({"app_id":8,"process_name":"c.exe"})", {{7, "b.exe"}, {8, "h.exe"}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        storeRecord(7, c.text);
        ZefTest::LogCapture log;
        EXPECT_EQ(load(), c.expected);
        EXPECT_EQ(log.contains("voice_overlay_bad_record|app_id=7"), c.logged);
    }
    // An application the file does not list gets no record from the database.
    storeRecord(9, R"({"app_id":9,"process_name":"z.exe"})");
    EXPECT_EQ(load().count(9), 0u);
}

TEST_F(VoiceOverlayTest, SavedRecordShowsOnlyInAnObjectCreatedAfterwards) {
    storeFile(encoded(kTwoForSeven));
    std::shared_ptr<void> registration =
        ZefCore::registerLoadingModuleClass<IVoiceOverlayConfigManager, VoiceOverlayConfigManager>(
            Keys::kVoiceOverlayManager);
    {
        auto manager = Framework::GetObjBase()->getObject<IVoiceOverlayConfigManager>(Keys::kVoiceOverlayManager);
        ASSERT_TRUE(manager);
        EXPECT_EQ(names(manager->getConfigs()), (Names{{7, "b.exe"}}));
        manager->saveConfigToDatabase(7, VoiceOverlayConfig{7, "c.exe"});
        EXPECT_EQ(names(manager->getConfigs()), (Names{{7, "b.exe"}}));
        // The same object while a handle is held.
        auto again = Framework::GetObjBase()->getObject<IVoiceOverlayConfigManager>(Keys::kVoiceOverlayManager);
        EXPECT_EQ(again.get(), manager.get());
        EXPECT_EQ(names(again->getConfigs()), (Names{{7, "b.exe"}}));
    }
    std::unordered_map<uint32_t, std::string> texts;
    ASSERT_TRUE(host_.host().databaseManager()->getVoiceOverlayConfigs(texts));
    EXPECT_EQ(texts, (std::unordered_map<uint32_t, std::string>{{7, "{\"app_id\":7,\"process_name\":\"c.exe\"}\n"}}));

    auto fresh = Framework::GetObjBase()->getObject<IVoiceOverlayConfigManager>(Keys::kVoiceOverlayManager);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(names(fresh->getConfigs()), (Names{{7, "c.exe"}}));
}

TEST_F(VoiceOverlayTest, CreatorHandsOutAnObjectWhateverTheFileHolds) {
    std::shared_ptr<void> registration =
        ZefCore::registerLoadingModuleClass<IVoiceOverlayConfigManager, VoiceOverlayConfigManager>(
            Keys::kVoiceOverlayManager);
    for (const std::string& bytes : {std::string(), std::string("garbage"), encoded("{}"), encoded("[1,{}]")}) {
        storeFile(bytes);
        auto manager = Framework::GetObjBase()->getObject<IVoiceOverlayConfigManager>(Keys::kVoiceOverlayManager);
        ASSERT_TRUE(manager);
        EXPECT_TRUE(manager->getConfigs().empty());
    }
}

TEST_F(VoiceOverlayTest, CreatorLoadsOncePerCreatedObject) {
    storeFile(encoded(R"([1,{"app_id":7,"process_name":"b.exe"}])"));
    std::shared_ptr<void> registration =
        ZefCore::registerLoadingModuleClass<IVoiceOverlayConfigManager, VoiceOverlayConfigManager>(
            Keys::kVoiceOverlayManager);
    ZefTest::LogCapture log;
    {
        auto first = Framework::GetObjBase()->getObject<IVoiceOverlayConfigManager>(Keys::kVoiceOverlayManager);
        auto second = Framework::GetObjBase()->getObject<IVoiceOverlayConfigManager>(Keys::kVoiceOverlayManager);
        ASSERT_TRUE(first);
        EXPECT_EQ(first.get(), second.get());
        EXPECT_EQ(log.count("voice_overlay_bad_item|index=0"), 1u);
    }
    auto third = Framework::GetObjBase()->getObject<IVoiceOverlayConfigManager>(Keys::kVoiceOverlayManager);
    ASSERT_TRUE(third);
    EXPECT_EQ(names(third->getConfigs()), (Names{{7, "b.exe"}}));
    EXPECT_EQ(log.count("voice_overlay_bad_item|index=0"), 2u);
}

TEST(VoiceOverlayRecord, JsonFormsAndWrongTypesLeaveTheRecordAlone) {
    EXPECT_EQ((VoiceOverlayConfig{7, "c.exe"}.toJsonText()), "{\"app_id\":7,\"process_name\":\"c.exe\"}\n");
    EXPECT_EQ((VoiceOverlayConfig{4294967295u, ""}.toJsonText()), "{\"app_id\":4294967295,\"process_name\":\"\"}\n");
    Json::Value value;
    VoiceOverlayConfig{9, "q \"x\".exe"}.toJson(value);
    EXPECT_EQ(value["app_id"].asUInt(), 9u);
    EXPECT_EQ(value["process_name"].asString(), "q \"x\".exe");
    VoiceOverlayConfig back;
    EXPECT_TRUE(back.fromJson(value));
    EXPECT_EQ(back.appId, 9u);
    EXPECT_EQ(back.processName, "q \"x\".exe");

    const std::string deep = std::string(5000, '[') + std::string(5000, ']');
    for (const std::string& text : std::vector<std::string>{"[]", "7", R"({"app_id":-1})", R"({"app_id":"7"})", R"({"app_id":{}})",
                             R"({"app_id":4294967296})", R"({"app_id":8,"process_name":[]})", R"({"process_name":1})",
                             "{", deep}) {
        SCOPED_TRACE(text.substr(0, 40));
        VoiceOverlayConfig record{7, "b.exe"};
        EXPECT_FALSE(record.fromJsonText(text));
        EXPECT_EQ(record.appId, 7u);
        EXPECT_EQ(record.processName, "b.exe");
    }
    VoiceOverlayConfig record{7, "b.exe"};
    EXPECT_TRUE(record.fromJsonText(R"({"app_id":null,"process_name":"n.exe","other":1})"));
    EXPECT_EQ(record.appId, 7u);
    EXPECT_EQ(record.processName, "n.exe");
}

// A process name is bytes: whatever it holds, the stored text gives it back unchanged.
TEST(VoiceOverlayRecord, StoredTextKeepsTheProcessNameByteForByte) {
    for (const std::string& name : {std::string("a\x84.exe"), std::string("\xff"), std::string("caf\xc3\xa9.exe"),
                                    std::string("\xed\xa0\x80.exe"), std::string("nul\0.exe", 8),
                                    std::string("\x01\x1f\x7f"), std::string("\"\\/.exe")}) {
        SCOPED_TRACE(::testing::PrintToString(name));
        const VoiceOverlayConfig saved{5, name};
        VoiceOverlayConfig back;
        ASSERT_TRUE(back.fromJsonText(saved.toJsonText()));
        EXPECT_EQ(back.appId, 5u);
        EXPECT_EQ(back.processName, name);
    }
}

// Services registered by hand, so one of them can be missing.
class VoiceOverlayServiceTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(CryptUtil::setDataFileKey("0123456789abcdef")); }
    void TearDown() override { CryptUtil::clearDataFileKey(); }

    template <class Interface, class Impl>
    static std::shared_ptr<void> provide(const wchar_t* key, std::shared_ptr<Impl> service) {
        return Framework::GetObjBase()->registerClass(
            key, [service]() -> void* { return static_cast<Interface*>(service.get()); }, [](void*) {});
    }
    std::shared_ptr<Database::DatabaseManager> openDatabase() {
        std::string error;
        auto database = Database::DatabaseManager::open(dir_.path(), &error);
        EXPECT_TRUE(database) << error;
        return database;
    }

    ZefTest::TempDir dir_;
};

TEST_F(VoiceOverlayServiceTest, WithoutAConfigurationStoreTheTableStaysEmpty) {
    auto database = openDatabase();
    ASSERT_TRUE(database);
    ASSERT_TRUE(database->saveVoiceOverlayConfig(7, R"({"app_id":7,"process_name":"c.exe"})"));
    std::shared_ptr<void> dbHandle = provide<Database::IDatabaseManager>(Keys::kDatabaseManager, database);
    ZefTest::LogCapture log;
    VoiceOverlayConfigManager manager;
    EXPECT_FALSE(manager.initFromFile());
    EXPECT_TRUE(manager.initFromDatabase());
    EXPECT_TRUE(manager.getConfigs().empty());
    EXPECT_EQ(log.count("ZefCore::VoiceOverlayConfigManager::initFromFile@"), 1u);
    EXPECT_TRUE(log.contains("Failed to get config"));
}

TEST_F(VoiceOverlayServiceTest, WithoutADatabaseTheFileDecidesAndNothingIsSaved) {
    std::string error;
    auto config = Config::ZefConfig::open(dir_.path() + "/config.db", &error);
    ASSERT_TRUE(config) << error;
    config->setDataFileDecoder(
        [](const std::string& data, std::string& text) { return CryptUtil::TEADecryptAndUncompress(data, text); });
    ASSERT_TRUE(config->setDataFile(Config::Ids::kVoiceOverlayListFile, encoded(kTwoForSeven)));
    std::shared_ptr<void> configHandle = provide<Config::IZefConfig>(Keys::kConfig, config);

    ZefTest::LogCapture log;
    VoiceOverlayConfigManager manager;
    EXPECT_TRUE(manager.initFromFile());
    EXPECT_FALSE(manager.initFromDatabase());
    manager.saveConfigToDatabase(7, VoiceOverlayConfig{7, "c.exe"});
    EXPECT_EQ(names(manager.getConfigs()), (Names{{7, "b.exe"}}));
    EXPECT_EQ(log.count("Failed to get db manager"), 2u);
    EXPECT_EQ(log.count("ZefCore::VoiceOverlayConfigManager::saveConfigToDatabase@"), 1u);
}

TEST_F(VoiceOverlayServiceTest, SavedRecordSurvivesReopeningTheDatabase) {
    {
        auto database = openDatabase();
        ASSERT_TRUE(database);
        std::shared_ptr<void> dbHandle = provide<Database::IDatabaseManager>(Keys::kDatabaseManager, database);
        VoiceOverlayConfigManager().saveConfigToDatabase(7, VoiceOverlayConfig{7, "c.exe"});
    }
    auto reopened = openDatabase();
    ASSERT_TRUE(reopened);
    std::unordered_map<uint32_t, std::string> texts;
    ASSERT_TRUE(reopened->getVoiceOverlayConfigs(texts));
    EXPECT_EQ(texts, (std::unordered_map<uint32_t, std::string>{{7, "{\"app_id\":7,\"process_name\":\"c.exe\"}\n"}}));
}

}  // namespace
