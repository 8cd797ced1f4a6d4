/*
 * Checks a table of getter functions against the object registry: a getter must return the live
 * object registered under its key, and one marked as kept must also hand that object to the hub
 * plug-in. The fixture registers a recording plug-in as the hub add-on and, when a test asks for
 * it, a dummy factory for each key in the table. The tests call the getters and compare addresses
 * with what the registry finds and what the plug-in recorded. The plug-in has to be created before
 * a getter runs if the hand-over is to be seen.
 */
#include "runtime/ObjectGetters.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host/linkhub/Keys.h"
#include "host/linkhub/ObjBase.h"
#include "module/plugin/IHubAddon.h"
#include "tests/support/TempDir.h"

namespace {

// Stands in for the plug-in object and records what the getters hand it.
class RecordingPlugin : public ZefCore::IHubAddon {
public:
    void init() override {}
    void uninit() override {}
    void initAfterLogin() override {}
    void notifyMainUiReady() override {}
    void animateShowMainUi(int, int, int, int, int) override {}
    void notifyMainWindowReadyToShow() override {}
    // The address is noted before the pointer is moved on, since a moved-from pointer would read
    // as null. The base version still runs, because the check that kept objects outlive the caller
    // needs the real storing to happen.
    void registerObj(std::shared_ptr<void> obj) override {
        handed.push_back(obj.get());
        Framework::ZefBasePlugin::registerObj(std::move(obj));
    }
    // Raw addresses, so that recording an object does not itself keep it alive and falsify the
    // lifetime checks.
    std::vector<const void*> handed;
};

// Stands behind each key of the table. The getters return it under their own types, so the tests
// only compare its address and never call through it.
struct Dummy {
    virtual ~Dummy() = default;
};

struct GetterCase {
    const char* name;
    std::function<std::shared_ptr<void>()> get;
    const wchar_t* key;
    // True when the getter is expected to pass its result to the plug-in's registerObj.
    bool kept;
};

// The getter's own name becomes the text shown on failure. Converting to shared_ptr<void> lets
// getters with different return types share one table.
#define GETTER(fn, key, kept) GetterCase{#fn, [] { return std::shared_ptr<void>(fn()); }, key, kept}

// A key need not follow the getter's name: getThemeManager looks under kSkinManager. A new getter
// needs a row here to be covered by the tests.
std::vector<GetterCase> getterTable() {
    return {
        GETTER(getAppUpdateManager, Keys::kAppUpdateManager, true),
        GETTER(getAvatarManager, Keys::kAvatarManager, true),
        GETTER(getDiscussionAvatarManager, Keys::kDiscussionAvatarManager, true),
        GETTER(getDiscussionManager, Keys::kDiscussionManager, true),
        GETTER(getFileTransHelper, Keys::kFileTransHelper, true),
        GETTER(getLoginHistoryManager, Keys::kLoginHistoryManager, true),
        GETTER(getLoginManager, Keys::kLoginManager, true),
        GETTER(getModuleSwitchManager, Keys::kModuleSwitchManager, true),
        GETTER(getMyInfoManager, Keys::kMyInfoManager, false),
        GETTER(getNetworkRouterManager, Keys::kNetworkRouterManager, true),
        GETTER(getRegionManager, Keys::kRegionManager, true),
        GETTER(getSessionManager, Keys::kSessionManager, false),
        GETTER(getSettingsManager, Keys::kSettingsManager, true),
        GETTER(getThemeManager, Keys::kSkinManager, true),
        GETTER(getSoundManager, Keys::kSoundManager, true),
        GETTER(getStatsManager, Keys::kStatsManager, true),
        GETTER(getTagManager, Keys::kTagManager, true),
        GETTER(getUpdateCheckManager, Keys::kUpdateCheckManager, true),
        GETTER(getUserGameInfoManager, Keys::kUserGameInfoManager, true),
        GETTER(getUserInfoManager, Keys::kUserInfoManager, true),
        GETTER(getVersionControlManager, Keys::kVersionControlManager, true),
        GETTER(getVoiceEngineManager, Keys::kVoiceEngineManager, true),
        GETTER(getShelfAddon, Keys::kShelfAddon, false),
        GETTER(getMessageSessionManager, Keys::kMessageSessionManager, false),
        GETTER(getTalkRoomManager, Keys::kTalkRoomManager, false),
        GETTER(getProcessHelper, Keys::kProcessHelper, false),
        GETTER(getAppInfoManager, Keys::kAppInfoManager, false),
        GETTER(getUpdateProcessManager, Keys::kUpdateProcessManager, false),
        GETTER(getAutoTaskManager, Keys::kAutoTaskManager, false),
        GETTER(getConfig, Keys::kConfig, false),
        GETTER(getDatabaseManager, Keys::kDatabaseManager, false),
        GETTER(getHttpNetManager, Keys::kHttpNetManager, false),
        GETTER(getAppVersion, Keys::kAppVersion, false),
        GETTER(getJupHelper, Keys::kJupHelper, false),
        GETTER(getNetworkManager, Keys::kNetworkManager, false),
        GETTER(getPlatform, Keys::kPlatform, false),
        GETTER(getLoginModuleLoginManager, Keys::kLoginModuleLoginManager, false),
        GETTER(getSkinChangeNotifier, Keys::kSkinChangeNotifier, false),
    };
}

class ObjectGettersTest : public ::testing::Test {
protected:
    void SetUp() override {
        // No module can be found here, so a miss never loads the real libhubaddon.so into this
        // process, which links the module statically.
        registry->setModuleFolder(emptyModuleFolder.path());
        // Counts failed module loads in place of the registry's own reaction to them.
        registry->setLoadFailureHook([this](const std::wstring&, const std::wstring&) { ++boxes; });
        // The factory converts to IHubAddon before the pointer becomes void*, because the deleter
        // casts back to exactly that type; the two casts have to stay in step.
        pluginHandle = registry->registerClass(
            Keys::kHubAddon, []() -> void* { return static_cast<ZefCore::IHubAddon*>(new RecordingPlugin()); },
            [](void* p) { delete static_cast<ZefCore::IHubAddon*>(p); });
    }
    void TearDown() override {
        // The hook captures this fixture, so it must be gone before the fixture is, as the
        // registry is shared with other tests.
        registry->setLoadFailureHook(nullptr);
        registry->setModuleFolder("");
    }

    // Not part of SetUp, so that a test can also run with no factory behind the getters' keys.
    void registerAll() {
        for (const GetterCase& c : getterTable()) {
            handles.push_back(registry->registerClass(
                c.key, []() -> void* { return new Dummy(); }, [](void* p) { delete static_cast<Dummy*>(p); }));
        }
    }

    ZefTest::TempDir emptyModuleFolder;
    // Declared ahead of the handles, and so released after them.
    std::shared_ptr<Framework::ObjBase> registry = Framework::GetObjBase();
    std::shared_ptr<void> pluginHandle;
    std::vector<std::shared_ptr<void>> handles;
    int boxes = 0;
};

TEST_F(ObjectGettersTest, MarkedGettersHandTheirObjectToThePlugin) {
    registerAll();
    // Creates the plug-in and holds it for the whole test, so that the getters find an instance to
    // hand their objects to.
    auto plugin = std::static_pointer_cast<RecordingPlugin>(
        std::shared_ptr<void>(registry->getObject<ZefCore::IHubAddon>(Keys::kHubAddon)));
    ASSERT_TRUE(plugin);
    for (const GetterCase& c : getterTable()) {
        // Emptied for each getter, so a size of 1 below means one hand-over by this getter and not
        // a leftover.
        plugin->handed.clear();
        std::shared_ptr<void> obj = c.get();
        ASSERT_TRUE(obj) << c.name;
        // The getter asks for the key of the table: the object is the registry's live one.
        EXPECT_EQ(registry->findObject<void>(c.key).get(), obj.get()) << c.name;
        if (c.kept) {
            ASSERT_EQ(plugin->handed.size(), 1u) << c.name;
            EXPECT_EQ(plugin->handed[0], obj.get()) << c.name;
        } else {
            EXPECT_TRUE(plugin->handed.empty()) << c.name;
        }
    }
    // Kept objects outlive the caller's pointer; the others go with it.
    std::weak_ptr<void> kept = getTagManager();
    // The returned pointer is a temporary that dies with this statement, so the weak pointer tells
    // whether somebody else still owns the object.
    std::weak_ptr<void> notKept = getConfig();
    EXPECT_FALSE(kept.expired());
    EXPECT_TRUE(notKept.expired());
}

// Without registerAll the key has no factory and the module folder is empty, so the lookup fails
// once, which the hook counts. The null result still goes through registerObj, which therefore has
// to accept an empty pointer.
TEST_F(ObjectGettersTest, EmptyResultIsHandedOverToo) {
    auto plugin = std::static_pointer_cast<RecordingPlugin>(
        std::shared_ptr<void>(registry->getObject<ZefCore::IHubAddon>(Keys::kHubAddon)));
    EXPECT_FALSE(getTagManager());
    ASSERT_EQ(plugin->handed.size(), 1u);
    EXPECT_EQ(plugin->handed[0], nullptr);
    EXPECT_EQ(boxes, 1);
}

// Nobody asks for the hub add-on here: its class is registered but no instance exists, and calling
// a getter must not bring one into being.
TEST_F(ObjectGettersTest, WithoutPluginTheResultIsReturnedAllTheSame) {
    registerAll();
    EXPECT_FALSE(Framework::ZefBasePlugin::getInstance());
    auto tags = getTagManager();
    EXPECT_TRUE(tags);
    EXPECT_FALSE(Framework::ZefBasePlugin::getInstance());  // and the plug-in was not created
}

}  // namespace
