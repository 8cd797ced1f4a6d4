/*
 * Exercises the small services that a running host puts into the process-wide object base: the app
 * version, the login module manager and the skin change notifier. A test starts a host, fetches a
 * service through the getter that modules use, calls it, and then reads the effect back from the
 * host's own accessor or from the captured log. The object base outlives each host, so the tests
 * also check that a stopped host leaves none of these keys registered.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/basekit/IAppVersion.h"
#include "host/linkhub/Keys.h"
#include "host/linkhub/ObjBase.h"
#include "host/setup/HostSetup.h"
#include "host/siblings/LoginModuleManager.h"
#include "host/uibase/SkinChangeNotifier.h"
#include "runtime/ObjectGetters.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestHost.h"

namespace {

// A host started with its own options in temporary folders.
class OwnHost {
public:
    // Takes the options by value, so the two folder overrides stay local and whatever folders the
    // caller had set are ignored.
    explicit OwnHost(ZefHost::HostOptions options) {
        options.dataDir = data_.path();
        options.moduleDir = modules_.path();
        std::string error;
        started = host.start(options, &error);
        // A failed expectation in a constructor does not end the test. That is why the result is
        // also kept in started, which the test asserts before it uses any service.
        EXPECT_TRUE(started) << error;
    }
    ~OwnHost() {
        host.stop();
        // The module folder is a setting of the shared object base, not of this host. Left in
        // place, it would still name the temporary folder after modules_ has been destroyed, and
        // the next test would inherit it.
        Framework::GetObjBase()->setModuleFolder("");
    }
    // Declared before host so that they are destroyed after it, which keeps both folders in place
    // until the host is gone.
    ZefTest::TempDir data_, modules_;
    ZefHost::HostSetup host;
    bool started = false;
};

TEST(HostServices, AppVersionReportsTheHostsOptions) {
    {
        ZefTest::TestHost testHost;
        auto version = getAppVersion();
        ASSERT_TRUE(version);
        EXPECT_EQ(version->getVersion(), ZefHost::HostOptions::kDefaultAppVersion);
        EXPECT_EQ(version->getVersionText(), std::to_wstring(ZefHost::HostOptions::kDefaultAppVersion));
        EXPECT_EQ(version->getVersionMode(), 0u);
    }
    // The inner block has ended, so the first host is gone. Its key must be gone too before the
    // second host registers its own version.
    EXPECT_FALSE(Framework::GetObjBase()->isRegistered(Keys::kAppVersion));

    ZefHost::HostOptions options;
    // The largest 32-bit unsigned value. It would come back changed if any step on the way
    // narrowed it or held it as a signed int.
    options.appVersion = 4294967295u;
    options.appVersionText = "2.7.\xc3\xa9";  // UTF-8 on the command line, wide text for readers
    options.versionMode = 1;
    OwnHost own(options);
    ASSERT_TRUE(own.started);
    auto version = getAppVersion();
    ASSERT_TRUE(version);
    EXPECT_EQ(version->getVersion(), 4294967295u);
    // The two UTF-8 bytes c3 a9 must arrive as the single wide character U+00E9, so six bytes of
    // option text become five characters.
    EXPECT_EQ(version->getVersionText(), L"2.7.\u00e9");
    EXPECT_EQ(version->getVersionMode(), 1u);
}

TEST(HostServices, LoginModuleStandInLogsAndCountsVersionNotices) {
    ZefTest::TestHost testHost;
    ZefTest::LogCapture log;
    auto loginModule = getLoginModuleLoginManager();
    ASSERT_TRUE(loginModule);
    ASSERT_TRUE(testHost.host().loginModuleManager());
    EXPECT_EQ(testHost.host().loginModuleManager()->versionOutdatedCalls(), 0u);
    loginModule->notifyVersionOutdated();
    loginModule->notifyVersionOutdated();
    EXPECT_EQ(testHost.host().loginModuleManager()->versionOutdatedCalls(), 2u);
    EXPECT_EQ(log.count("notify_version_outdated"), 2u);
    // The same object on every look-up, so a test can read what the module told it.
    EXPECT_EQ(getLoginModuleLoginManager().get(),
              static_cast<ZefLogin::ILoginManager*>(testHost.host().loginModuleManager().get()));

    testHost.host().stop();
    // loginModule still holds its pointer here, so the key goes because the host stopped and not
    // because the last user let go.
    EXPECT_FALSE(Framework::GetObjBase()->isRegistered(Keys::kLoginModuleLoginManager));
}

TEST(HostServices, SkinChangeNotifierLogsAndRecordsEachPath) {
    ZefTest::TestHost testHost;
    ZefTest::LogCapture log;
    auto notifier = getSkinChangeNotifier();
    ASSERT_TRUE(notifier);
    notifier->notifySkinChanged("/skins/dark");
    notifier->notifySkinChanged("");
    ASSERT_TRUE(testHost.host().skinChangeNotifier());
    // The empty path is kept as an entry of its own, and the order of the calls is preserved.
    EXPECT_EQ(testHost.host().skinChangeNotifier()->paths(), (std::vector<std::string>{"/skins/dark", ""}));
    EXPECT_EQ(log.count("skin_changed|path=/skins/dark"), 1u);
    testHost.host().stop();
    EXPECT_FALSE(Framework::GetObjBase()->isRegistered(Keys::kSkinChangeNotifier));
}

}  // namespace
