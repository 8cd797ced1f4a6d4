/*
 * Exercises the name parser and the folder installer of the configuration store against real files
 * in temporary folders. The fixture keeps the store's database in one folder and the candidate
 * files in another, so the database is never itself a candidate. Each installer test opens a
 * store, runs the installer on a folder, and then compares the result lists, the log lines and the
 * bytes read back from the store.
 */
#include "host/config/DataFileInstaller.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>
#include <fstream>
#include <random>
#include <string>

#include "host/config/ZefConfig.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace {

// Binary mode keeps the bytes unchanged, and the stream closes on return, so the content is
// complete before an install reads it.
void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The standard fixes this generator's sequence, so the same seed gives the same bytes on each run.
// Masking with 0xFF lets zero and high bytes occur, which would show up text handling.
std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string bytes;
    for (size_t i = 0; i < n; ++i) bytes.push_back(static_cast<char>(gen() & 0xFF));
    return bytes;
}

TEST(DataFileNameTest, OnlyPlainDecimalIdsInTheDataFileRangeAreTaken) {
    struct Case {
        const char* name;
        bool taken;
        uint32_t id;
    } cases[] = {
        {"100", true, 100}, {"106", true, 106}, {"999", true, 999},
        {"", false, 0},     {"99", false, 0},   {"1000", false, 0},  {"5003", false, 0},
        {"0106", false, 0}, {"+106", false, 0}, {"-106", false, 0},  {"106.xml", false, 0},
        {" 106", false, 0}, {"106 ", false, 0}, {"1e2", false, 0},   {"abc", false, 0},
        {"000", false, 0},  {"4294967402", false, 0},
    };
    // The last name is 2^32 + 106, so a parser that wrapped at 32 bits would take it for 106.
    // Starting `id` at 7, which no case expects, shows that a refused name leaves the out value
    // alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t id = 7;
        EXPECT_EQ(Config::parseDataFileName(c.name, id), c.taken);
        EXPECT_EQ(id, c.taken ? c.id : 7u);
    }
}

class DataFileInstallerTest : public ::testing::Test {
protected:
    std::shared_ptr<Config::ZefConfig> openStore() {
        std::string error;
        auto store = Config::ZefConfig::open(storeDir.file("zefconfig.db"), &error);
        EXPECT_TRUE(store) << error;
        return store;
    }

    ZefTest::TempDir storeDir;
    ZefTest::TempDir filesDir;
};

TEST_F(DataFileInstallerTest, InstallsIdNamedFilesByteExactAndSkipsEverythingElse) {
    // The three closing zero bytes would be lost if the content were handled as a C string. They
    // bring the size to 5000 + 3 = 5003, the number expected in the log line below.
    const std::string regions = randomBytes(5000, 1) + std::string(3, '\0');
    const std::string rules = randomBytes(777, 2);
    writeFile(filesDir.file("106"), regions);
    writeFile(filesDir.file("117"), rules);
    // An empty file with a valid name still counts as installed, which is why three results are
    // expected.
    writeFile(filesDir.file("125"), "");
    writeFile(filesDir.file("readme.txt"), "notes");
    writeFile(filesDir.file("0103"), "padded");
    writeFile(filesDir.file("7044"), "a setting, not a file");
    // The name 118 is a valid id, so this entry can be turned down just for being a folder.
    boost::filesystem::create_directory(filesDir.file("118"));

    auto store = openStore();
    ASSERT_TRUE(store);
    ZefTest::LogCapture logs;
    Config::DataFileInstallResult result;
    std::string error;
    ASSERT_TRUE(Config::installDataFiles(*store, filesDir.path(), result, &error)) << error;

    ASSERT_EQ(result.installed.size(), 3u);
    EXPECT_EQ(result.installed[0].id, 106u);
    EXPECT_EQ(result.installed[0].size, regions.size());
    EXPECT_EQ(result.installed[1].id, 117u);
    EXPECT_EQ(result.installed[2].id, 125u);
    EXPECT_EQ(store->getDataFile(106), regions);
    EXPECT_EQ(store->getDataFile(117), rules);
    EXPECT_EQ(store->getDataFile(125), "");
    // An empty result is also what the installed empty file 125 gives, so it is the count of three
    // above that proves 118 was not installed.
    EXPECT_EQ(store->getDataFile(118), "");
    EXPECT_EQ(store->getDataFile(103), "");
    std::string s = "kept";
    EXPECT_FALSE(store->getString(7044, s));
    EXPECT_EQ(s, "kept");

    ASSERT_EQ(result.rejected.size(), 4u);
    for (const char* name : {"readme.txt", "0103", "7044", "118"}) {
        EXPECT_TRUE(logs.contains(std::string("data_file_rejected|name=") + name)) << name;
    }
    EXPECT_TRUE(logs.contains("data_file_installed|id=106, size=5003"));

    // A second install replaces a file's bytes, and the store keeps them across a reopen.
    const std::string newer = randomBytes(64, 3);
    writeFile(filesDir.file("106"), newer);
    Config::DataFileInstallResult again;
    ASSERT_TRUE(Config::installDataFiles(*store, filesDir.path(), again, &error)) << error;
    // Dropping the sole holder closes the store, so the next reads come from the file.
    store.reset();
    auto reopened = openStore();
    ASSERT_TRUE(reopened);
    EXPECT_EQ(reopened->getDataFile(106), newer);
    EXPECT_EQ(reopened->getDataFile(117), rules);
}

TEST_F(DataFileInstallerTest, MissingFolderIsReportedAndInstallsNothing) {
    auto store = openStore();
    ASSERT_TRUE(store);
    ZefTest::LogCapture logs;
    Config::DataFileInstallResult result;
    std::string error;
    EXPECT_FALSE(Config::installDataFiles(*store, filesDir.file("nope"), result, &error));
    EXPECT_NE(error.find("nope"), std::string::npos) << error;
    EXPECT_TRUE(result.installed.empty());
    EXPECT_TRUE(logs.contains("data_files_folder_failed|path=" + filesDir.file("nope")));
}

}  // namespace
