// The data-file key as a host setting: the host's setup reads it from the data folder or from
// the file named on the command line, and withdraws it when it stops.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "host/cipherkit/CryptUtil.h"
#include "host/linkhub/Keys.h"
#include "host/linkhub/ObjBase.h"
#include "host/setup/HostSetup.h"
#include "tests/support/TempDir.h"

namespace {

const char kKeyHex[] = "00112233445566778899AABBCCDDEEFF";

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream(path) << content;
    ::chmod(path.c_str(), 0600);
}

class HostKeySetting : public ::testing::Test {
protected:
    void SetUp() override { CryptUtil::clearDataFileKey(); }
    void TearDown() override { CryptUtil::clearDataFileKey(); }
};

TEST_F(HostKeySetting, KeyInTheDataFolderIsUsedWhileTheHostRuns) {
    ZefTest::TempDir dir;
    writeFile(dir.file("datafile.key"), std::string(kKeyHex) + "\n");
    ZefHost::HostSetup host;
    ZefHost::HostOptions options;
    options.dataDir = dir.path();
    std::string error;
    ASSERT_TRUE(host.start(options, &error)) << error;
    EXPECT_TRUE(CryptUtil::hasDataFileKey());
    bool reported = false;
    for (const std::string& line : host.report()) {
        if (line.find("data-file key: " + dir.file("datafile.key")) == 0) reported = true;
        EXPECT_EQ(line.find(kKeyHex), std::string::npos) << line;
    }
    EXPECT_TRUE(reported);
    host.stop();
    EXPECT_FALSE(CryptUtil::hasDataFileKey());
}

TEST_F(HostKeySetting, WithoutAKeyFileTheHostStartsWithoutAKey) {
    ZefTest::TempDir dir;
    ZefHost::HostSetup host;
    ZefHost::HostOptions options;
    options.dataDir = dir.path();
    std::string error;
    ASSERT_TRUE(host.start(options, &error)) << error;
    EXPECT_FALSE(CryptUtil::hasDataFileKey());
    host.stop();
}

// A key file that is there but is not a key of the right length, or that group or others may
// read or write, stops the start with its path and the reason (zefhost then exits with 1): the
// data-file key, default or named, and the database's key alike.
TEST_F(HostKeySetting, RefusedKeyFilesStopTheStartWithThePathAndTheReason) {
    struct Case {
        const char* name;
        const char* file;
        std::string content;
        mode_t mode;
        bool named;
        const char* reason;
    } cases[] = {
        {"data-file key, wrong length", "datafile.key", "not a key", 0600, false, "32 hex digits"},
        {"data-file key, readable by others", "datafile.key", kKeyHex, 0644, false, "(mode 0644)"},
        {"data-file key, group may write", "datafile.key", kKeyHex, 0620, false, "(mode 0620)"},
        {"named data-file key, readable by the group", "k.key", kKeyHex, 0640, true, "(mode 0640)"},
        {"database key, five bytes", "zefdatabase.key", "12345", 0600, false, "holds 5 bytes, not the 32"},
        {"database key, readable by others", "zefdatabase.key", std::string(32, 'k'), 0604, false, "(mode 0604)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZefTest::TempDir dir;
        const std::string path = dir.file(c.file);
        std::ofstream(path, std::ios::binary) << c.content;
        ASSERT_EQ(::chmod(path.c_str(), c.mode), 0);
        ZefHost::HostOptions options;
        options.dataDir = dir.path();
        if (c.named) options.dataFileKeyFile = path;
        ZefHost::HostSetup host;
        std::string error;
        EXPECT_FALSE(host.start(options, &error));
        EXPECT_NE(error.find(path), std::string::npos) << error;
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        EXPECT_FALSE(CryptUtil::hasDataFileKey());
        // Nothing was set up on it, and the key file is as it was.
        EXPECT_FALSE(Framework::GetObjBase()->isRegistered(Keys::kConfig));
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, c.mode);
    }
}

TEST_F(HostKeySetting, NamedKeyFileMustLoad) {
    ZefTest::TempDir dir;
    ZefHost::HostOptions options;
    options.dataDir = dir.file("data");
    options.dataFileKeyFile = dir.file("absent.key");
    std::string error;
    {
        ZefHost::HostSetup host;
        EXPECT_FALSE(host.start(options, &error));
        EXPECT_NE(error.find("absent.key"), std::string::npos);
    }
    writeFile(dir.file("k.key"), kKeyHex);
    options.dataFileKeyFile = dir.file("k.key");
    ZefHost::HostSetup host;
    ASSERT_TRUE(host.start(options, &error)) << error;
    EXPECT_TRUE(CryptUtil::hasDataFileKey());
}

}  // namespace
