/*
 * Starts and stops the host on a temporary data folder and looks at the configuration store
 * through the object registry, as other code would. One test follows a store across lookups, a
 * stop and a second start on the same folder; the other blocks the store's file and expects the
 * start to fail. Both use the process-wide registry, so a store left registered by one test would
 * be visible to the next.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>

#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "host/config/ZefConfig.h"
#include "host/linkhub/Keys.h"
#include "host/linkhub/ObjBase.h"
#include "host/setup/HostSetup.h"
#include "tests/support/TempDir.h"

namespace {

std::shared_ptr<Config::IZefConfig> lookUpConfig() {
    return Framework::GetObjBase()->getObject<Config::IZefConfig>(Keys::kConfig);
}

TEST(HostConfigTest, HostRegistersOneStoreInItsDataFolderThatOutlivesARestart) {
    ZefTest::TempDir dir;
    ZefHost::HostOptions options;
    options.dataDir = dir.path();
    const std::string dbPath = dir.file(Config::ZefConfig::kFileName);

    // Declared outside the block so that it outlives the host object and can be used after the
    // stop.
    std::shared_ptr<Config::IZefConfig> held;
    {
        ZefHost::HostSetup host;
        std::string error;
        ASSERT_TRUE(host.start(options, &error)) << error;
        auto report = host.report();
        EXPECT_NE(std::find(report.begin(), report.end(), "configuration store: " + dbPath), report.end());

        auto a = lookUpConfig();
        auto b = lookUpConfig();
        ASSERT_TRUE(a);
        // Equal pointers show that lookups share one store and do not open the file again.
        EXPECT_EQ(a.get(), b.get());
        ASSERT_TRUE(a->setString(Config::Ids::kLanguage, "de"));
        a.reset();
        b.reset();
        // Released by every holder, the store is still the same file's store on the next lookup.
        auto c = lookUpConfig();
        ASSERT_TRUE(c);
        std::string language;
        EXPECT_TRUE(c->getString(Config::Ids::kLanguage, language));
        EXPECT_EQ(language, "de");

        struct stat st {};
        ASSERT_EQ(::stat(dbPath.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);

        held = c;
        host.stop();
        EXPECT_FALSE(Framework::GetObjBase()->isRegistered(Keys::kConfig));
    }
    // A holder from before the stop keeps a working store until it lets go.
    ASSERT_TRUE(held->setBool(Config::Ids::kFirstLaunch, true));
    // Let go before the second start, so the values read below come from a newly opened store.
    held.reset();

    ZefHost::HostSetup again;
    std::string error;
    ASSERT_TRUE(again.start(options, &error)) << error;
    auto config = lookUpConfig();
    ASSERT_TRUE(config);
    std::string language;
    bool firstLaunch = false;
    EXPECT_TRUE(config->getString(Config::Ids::kLanguage, language));
    EXPECT_EQ(language, "de");
    EXPECT_TRUE(config->getBool(Config::Ids::kFirstLaunch, firstLaunch));
    EXPECT_TRUE(firstLaunch);
    config.reset();
    again.stop();
}

TEST(HostConfigTest, StartFailsWithAReasonWhenTheStoreCannotBeOpened) {
    ZefTest::TempDir dir;
    // A folder where the store's file should be.
    ASSERT_EQ(::mkdir(dir.file(Config::ZefConfig::kFileName).c_str(), 0700), 0);
    ZefHost::HostOptions options;
    options.dataDir = dir.path();
    ZefHost::HostSetup host;
    std::string error;
    EXPECT_FALSE(host.start(options, &error));
    EXPECT_NE(error.find(Config::ZefConfig::kFileName), std::string::npos) << error;
    // A failed start must leave nothing under the key, or a later lookup would find a store that
    // never opened.
    EXPECT_FALSE(Framework::GetObjBase()->isRegistered(Keys::kConfig));
}

}  // namespace
