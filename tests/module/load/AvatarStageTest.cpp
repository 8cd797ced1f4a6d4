// The avatar manager inside the real libhubaddon.so, driven through the plug-in's stages.
#include <gtest/gtest.h>

#include <boost/shared_ptr.hpp>

#include <memory>
#include <string>
#include <vector>

#include "Manager/media/IAvatarManager.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "host/datamodel/AvatarCategoryInfo.h"
#include "host/linkhub/Keys.h"
#include "host/linkhub/ObjBase.h"
#include "host/setup/HostSetup.h"
#include "module/plugin/IHubAddon.h"
#include "tests/support/TaskSync.h"
#include "tests/support/TempDir.h"

namespace {

// Checks that init alone leaves the catalogue empty and that initAfterLogin fills it from the
// configured data file.
TEST(AvatarStage, TheSecondStageLoadsTheAvatarCatalogue) {
    ZefTest::TempDir data;
    ZefHost::HostSetup host;
    std::string error;
    ASSERT_TRUE(host.start(ZefHost::HostOptions(data.path(), ""), &error)) << error;
    auto registry = Framework::GetObjBase();
    auto config = registry->getObject<Config::IZefConfig>(Keys::kConfig);
    // The data is in place before either stage runs, so the empty list after init shows that the
    // stage, not missing data, decides when loading happens.
    ASSERT_TRUE(config);
    ASSERT_TRUE(config->setDataFile(Config::Ids::kAvatarCatalogueFile,
                                    R"(<datafile><category id="c1" txt="k1"><avatar id="7"/></category>)"
                                    R"(<translation><language name="en"><string k="k1" v="Animals"/></language>)"
                                    R"(</translation></datafile>)"));
    {
        // This block limits the plug-in reference, so it is gone before the host stops.
        std::shared_ptr<ZefCore::IHubAddon> plugin = registry->getObject<ZefCore::IHubAddon>(Keys::kHubAddon);
        ASSERT_TRUE(plugin);
        plugin->init();
        // Waits for work queued on the logic thread, so the check below sees the finished stage.
        ASSERT_TRUE(ZefTest::drainLogicThread());
        auto avatars = registry->getObject<ZefCore::IAvatarManager>(Keys::kAvatarManager);
        ASSERT_TRUE(avatars);
        std::vector<boost::shared_ptr<Data::AvatarCategoryInfo>> categories;
        avatars->getAvatarCategories(categories);
        EXPECT_TRUE(categories.empty()) << "nothing before the second stage";

        plugin->initAfterLogin();
        ASSERT_TRUE(ZefTest::drainLogicThread());
        avatars->getAvatarCategories(categories);
        ASSERT_EQ(categories.size(), 1u);
        EXPECT_EQ(categories[0]->id, "c1");
        // The category's txt "k1" is a translation key, looked up in the language table to give
        // "Animals".
        EXPECT_EQ(categories[0]->name, "Animals");
        EXPECT_EQ(categories[0]->avatarIds, std::vector<std::string>{"7"});
        // Released before uninit, so the test holds no reference to the manager while the plug-in
        // shuts down.
        avatars.reset();
        plugin->uninit();
    }
    host.stop();
}

}  // namespace
