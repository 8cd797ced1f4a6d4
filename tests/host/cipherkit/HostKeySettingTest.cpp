// The data-file key as a host setting: the host's setup reads it from the data folder or from
// the file named on the command line, and withdraws it when it stops.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "host/cipherkit/CryptUtil.h"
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

    // A broken default key file is reported, not fatal.
    writeFile(dir.file("datafile.key"), "not a key");
    ASSERT_TRUE(host.start(options, &error)) << error;
    EXPECT_FALSE(CryptUtil::hasDataFileKey());
    host.stop();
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
