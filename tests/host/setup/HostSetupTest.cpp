/*
 * Checks how a host start treats the file system: which data folders it accepts, what access
 * rights it leaves on the folder and its log file, and what message it gives when it refuses. The
 * tests prepare a path in a temporary folder, call start, and compare the returned flag, the error
 * text and the resulting mode bits.
 */
#include "host/setup/HostSetup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "host/config/IZefConfig.h"
#include "host/linkhub/Keys.h"
#include "host/linkhub/ObjBase.h"
#include "tests/support/TempDir.h"

namespace {

// Returns the permission bits plus setuid, setgid and sticky. The mask drops the file type bits,
// so a shared folder compares equal to 01777. If stat fails, the expectation reports it and the
// zeroed struct gives mode 0.
unsigned modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(HostSetupDataFolder, OnlyAFolderTheHostMakesGetsOwnerOnlyAccess) {
    ZefTest::TempDir root;
    struct Case {
        std::string name;
        int existingMode;  // -1: missing
        bool starts;
        unsigned modeAfter;
    };
    const Case cases[] = {
        {"missing/and/nested", -1, true, 0700},
        {"group-readable", 0750, true, 0750},
        {"search-only-for-others", 0711, true, 0711},
        {"sticky-shared", 01777, false, 01777},
        {"group-writable", 0770, false, 0770},
    };
    for (const Case& c : cases) {
        const std::string dir = root.path() + "/" + c.name;
        // With -1 nothing is created, so the host has to make the folder itself, including the
        // parents in missing/and/nested.
        if (c.existingMode >= 0) {
            ASSERT_EQ(::mkdir(dir.c_str(), 0700), 0) << c.name;
            // The mode given to mkdir is reduced by the process umask, so the exact bits are set
            // in a second step.
            ASSERT_EQ(::chmod(dir.c_str(), static_cast<mode_t>(c.existingMode)), 0) << c.name;
        }
        ZefHost::HostSetup host;
        std::string error;
        EXPECT_EQ(host.start(ZefHost::HostOptions(dir, ""), &error), c.starts) << c.name << ": " << error;
        if (!c.starts) {
            EXPECT_NE(error.find("may be written by other users"), std::string::npos) << c.name << ": " << error;
        }
        // Checked for refused folders as well: a folder that already existed must keep its mode
        // whether or not the host started.
        EXPECT_EQ(modeOf(dir), c.modeAfter) << c.name;
        // Also runs after a refused start, so stop has to cope with a host that never came up.
        host.stop();
    }
}

TEST(HostSetupDataFolder, AFileInItsPlaceIsRefusedWithAMessageThatSaysSo) {
    ZefTest::TempDir root;
    const std::string path = root.path() + "/data";
    // The unnamed stream is destroyed at the end of the statement, so the file is written and
    // closed before the host looks at the path.
    std::ofstream(path) << "x";
    ZefHost::HostSetup host;
    std::string error;
    EXPECT_FALSE(host.start(ZefHost::HostOptions(path, ""), &error));
    EXPECT_NE(error.find("exists but is not a folder"), std::string::npos) << error;
}

TEST(HostSetupDataFolder, AnOlderLooseLogFileIsTightenedAndTheAppIdIsTheOptions) {
    ZefTest::TempDir dir;
    const std::string log = dir.path() + "/zefhost.log";
    std::ofstream(log) << "earlier run\n";
    // Readable by group and others, so the 0600 expected below can only come from the host's
    // start.
    ASSERT_EQ(::chmod(log.c_str(), 0644), 0);
    ZefHost::HostOptions options(dir.path(), "");
    options.appId = 4242;
    ZefHost::HostSetup host;
    std::string error;
    ASSERT_TRUE(host.start(options, &error)) << error;
    EXPECT_EQ(modeOf(log), 0600u);
    auto config = Framework::GetObjBase()->getObject<Config::IZefConfig>(Keys::kConfig);
    ASSERT_TRUE(config);
    EXPECT_EQ(config->getAppId(), 4242u);
    // Gives up the test's reference to the config before the host that registered it stops.
    config.reset();
    host.stop();
}

}  // namespace
