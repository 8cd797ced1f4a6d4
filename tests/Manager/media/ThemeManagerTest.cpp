/*
 * Drives ThemeManager through its table, its selection, the custom theme and its downloads,
 * against a local HTTP server and a temporary data folder. A test first stores what the manager
 * reads at start (theme list, region, previously selected image path) and sets the server's
 * replies, then calls init and drains the logic thread. Results are read from the manager, the
 * stored path, the files, the skin notifier, the signals, the server's requests and the log.
 * Downloads can outlast a drain, so tests that depend on them wait for a log line, signal or file
 * first.
 */
#include "Manager/media/ThemeManager.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/filesystem/operations.hpp>

#include "host/basekit/StringUtil.h"
#include "host/cipherkit/CryptUtil.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "host/framework/SignalManager2.h"
#include "host/uibase/SkinChangeNotifier.h"
#include "runtime/ObjectGetters.h"
#include "runtime/ThreadNames.h"
#include "runtime/signal/NamedSignals.h"
#include "runtime/task/TrackedTask.h"
#include "tests/host/filetransfer/ImageSamples.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ManagerFakes.h"
#include "tests/support/SignalRecorder.h"
#include "tests/support/TaskSync.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestHost.h"

namespace {

using namespace std::chrono_literals;
using ZefCore::IThemeManager;
using ZefCore::ThemeManager;
using Themes = std::vector<std::pair<int, int>>;  // id, kind
using Paths = std::vector<std::string>;

constexpr uint64_t kUid = 123456;
const char* const kThumbDone = "SettingThemeThumbnailDownloaded";
const char* const kReloadPacked = "SettingThemeReloadPackedTheme";

// "<theme id=.. regions=..>"; a null regions leaves the attribute out.
std::string theme(const std::string& id, const char* regions = "") {
    std::string element = "<theme id=\"" + id + "\" name=\"n" + id + "\"";
    if (regions) element += std::string(" regions=\"") + regions + "\"";
    return element + "/>";
}
// The elements go in unescaped and unchecked, so a case can pass one without an id or with a value
// the parser must refuse.
std::string themeList(const std::vector<std::string>& elements) {
    std::string xml = "<datafile>";
    for (const std::string& e : elements) xml += e;
    return xml + "</datafile>";
}

bool exists(const std::string& path) { return boost::filesystem::exists(path); }
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
// Creates the parent folders, because several tests place files before init has made the theme
// folders.
void writeFile(const std::string& path, const std::string& bytes) {
    boost::filesystem::create_directories(boost::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// With a delay the server holds the reply back, which keeps a download in flight while the test
// goes on.
ZefTest::HttpTestServer::Response body(const std::string& bytes, std::chrono::milliseconds delay = 0ms) {
    ZefTest::HttpTestServer::Response response;
    response.body = bytes;
    response.delay = delay;
    return response;
}
ZefTest::HttpTestServer::Response notFound() {
    ZefTest::HttpTestServer::Response response;
    response.status = 404;
    return response;
}

// The base of the theme tests. Its SetUp fills the configuration and the user id before any
// manager exists, since init reads them.
class ThemeManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        config()->setString(Config::Ids::kThemeBaseUrl, server.url("/x/"));
        // The region filters the official list, so it has to be stored before init. ThemeTableTest
        // turns this off to begin without one.
        if (withRegion) config()->setString(Config::Ids::kRealRegion, "MY");
        myInfo = getMyInfoManager();
        ASSERT_TRUE(myInfo);
        // The cast holds because the look-up returns the fake registered in myInfoRegistration.
        static_cast<ZefTest::MyInfoManagerFake*>(myInfo.get())->myUid = kUid;
        recorder.record<void(int)>(kThumbDone);
        recorder.record<void()>(kReloadPacked);
    }
    // A listener may capture locals of the test body, which are gone by now, so it must not stay
    // installed.
    void TearDown() override { notifier()->setListener(nullptr); }

    std::shared_ptr<Config::IZefConfig> config() { return host.config(); }
    std::shared_ptr<ZefUtils::SkinChangeNotifier> notifier() { return host.host().skinChangeNotifier(); }
    void setList(const std::string& xml) { ASSERT_TRUE(config()->setDataFile(Config::Ids::kThemeListFile, xml)); }
    void setUid(uint64_t uid) { static_cast<ZefTest::MyInfoManagerFake*>(myInfo.get())->myUid = uid; }

    std::string cache(const std::string& name) const { return host.dataDir() + "/Morvia/zef/cache/themes/" + name; }
    // Built from kUid even after setUid(0), so a test can still name the folder an earlier run of
    // that user would have left.
    std::string custom(const std::string& name) const {
        return host.dataDir() + "/Morvia/zef/user/" + std::to_string(kUid) + "/themes/" + name;
    }
    std::string url(const std::string& name) const { return server.url("/x/" + name); }
    std::string stored() {
        // Marks a value that getString did not fill in, as a text that equals no path.
        std::string value = "<absent>";
        config()->getString(Config::Ids::kSelectedThemeImagePath, value);
        return value;
    }
    // Requests the server got for one file.
    size_t requestsFor(const std::string& name) const {
        size_t n = 0;
        // The whole path is compared, so requests for 12.thumbnail.jpg do not count for 12.jpg.
        for (const auto& r : server.requests()) n += r.path == "/x/" + name;
        return n;
    }

    // On return the work init queued on the logic thread has run, but downloads it started may
    // still be under way.
    std::unique_ptr<ThemeManager> started() {
        auto manager = std::make_unique<ThemeManager>();
        manager->init();
        EXPECT_TRUE(ZefTest::drainLogicThread());
        return manager;
    }
    // Not a pure read: getThemeList also asks for thumbnails that are not on disk, so calling this
    // can cause requests.
    static Themes themesOf(IThemeManager& manager) {
        std::vector<IThemeManager::ThemeInfo> list;
        manager.getThemeList(list);
        Themes result;
        for (const auto& t : list) result.emplace_back(t.id, t.kind);
        return result;
    }
    // Waits for `n` lines containing `text`, then for the logic thread.
    void waitForLog(const std::string& text, size_t n = 1) {
        // The count covers everything since the last log.clear(), so a second wait for the same
        // text has to pass the total, not the increase. The drain that follows lets a completion
        // that wrote the line finish its remaining work.
        ASSERT_TRUE(ZefTest::eventually([&] { return log.count(text) >= n; })) << text;
        ASSERT_TRUE(ZefTest::drainLogicThread());
    }

    bool withRegion = true;
    NamedSignalHolder signals = createNamedSignals();
    ZefTest::TestHost host;
    ZefTest::Journal journal;
    // Made from journal, which therefore has to be declared before it.
    std::shared_ptr<void> myInfoRegistration = ZefTest::registerFake<ZefTest::MyInfoManagerFake>(journal);
    std::shared_ptr<ZefCore::IMyInfoManager> myInfo;
    ZefTest::HttpTestServer server;
    ZefTest::LogCapture log;
    ZefTest::SignalRecorder recorder;
};

// --- Table assembly ----------------------------------------------------------------------------

// The store starts without a real region; the first case reads it so.
class ThemeTableTest : public ThemeManagerTest {
protected:
    // Runs before SetUp, which reads the switch.
    ThemeTableTest() { withRegion = false; }
    void SetUp() override {
        ThemeManagerTest::SetUp();
        // The enciphered case needs the key twice: to build the list in the test and to read it
        // back in init.
        ASSERT_TRUE(CryptUtil::setDataFileKey("0123456789abcdef"));
    }
    void TearDown() override {
        // The key is set through a static call and would otherwise stay for later tests in the
        // process.
        CryptUtil::clearDataFileKey();
        ThemeManagerTest::TearDown();
    }
};

TEST_F(ThemeTableTest, AssemblesTheTableFromTheOfficialList) {
    std::string enciphered;
    ASSERT_TRUE(CryptUtil::TEACompressAndEncrypt(themeList({theme("7"), theme("12", "MY")}), enciphered));
    struct Case {
        const char* name;
        std::string list;  // empty: no list stored
        const char* region;  // null: no real region
        // Kind 0 is the packed theme, 1 an official one, 2 the custom one. The table comes sorted
        // by id, and ids 0 and 1 are there even without a usable list.
        Themes table;
        unsigned loaded;  // "official_themes_loaded|size="; ~0u: no such line
        // An official id 1 counts as a duplicate of the packed entry and replaces its kind. An
        // official id 0 is no duplicate and leaves the custom entry as it is.
        size_t duplicates;
        std::vector<std::string> lines;
    };
    // Region matching, traced for MY: "SG,MY" and "SG,,MY" match, while "SG" does not, nor does
    // "my" (case counts) or "SG, MY" (the blank is not trimmed). An empty or absent attribute
    // admits every region. That leaves ids 10, 14, 15 and 16, so size=4. The size is taken before
    // duplicates are merged: 12, 7, 12 gives size=3 and two table entries.
    const Case cases[] = {
        {"no real region", themeList({theme("10", "SG"), theme("11", "MY")}), nullptr,
         {{0, 2}, {1, 0}, {10, 1}, {11, 1}}, 2, 0, {"init_from_resource_get_real_rg_failed"}},
        {"regions",
         themeList({theme("10", "SG,MY"), theme("11", "SG"), theme("12", "my"), theme("13", "SG, MY"),
                    theme("14", "SG,,MY"), theme("15", ""), theme("16", nullptr)}),
         "MY", {{0, 2}, {1, 0}, {10, 1}, {14, 1}, {15, 1}, {16, 1}}, 4, 0, {}},
        {"duplicates", themeList({theme("12"), theme("7"), theme("12")}), "MY", {{0, 2}, {1, 0}, {7, 1}, {12, 1}}, 3,
         1, {}},
        {"id 1 turns official", themeList({theme("1")}), "MY", {{0, 2}, {1, 1}}, 1, 1, {}},
        {"id 0 is the custom theme", themeList({theme("0")}), "MY", {{0, 2}, {1, 0}}, 1, 0, {}},
        {"enciphered", enciphered, "MY", {{0, 2}, {1, 0}, {7, 1}, {12, 1}}, 2, 0, {}},
        {"bad ids skipped",
         themeList({"<theme name=\"noid\"/>", theme("abc"), theme("99999999999"), theme("+5"), theme("-3")}), "MY",
         {{-3, 1}, {0, 2}, {1, 0}, {5, 1}}, 2, 0,
         {"skip_theme_without_id|position=1", "skip_theme_invalid_id|id=abc", "skip_theme_invalid_id|id=99999999999"}},
        {"malformed", "<datafile><theme id=\"3\"></datafile>", "MY", {{0, 2}, {1, 0}}, 0, 0,
         {"Failed to read theme data file"}},
        {"other root", "<themes><theme id=\"3\"/></themes>", "MY", {{0, 2}, {1, 0}}, 0, 0,
         {"Failed to read theme data file"}},
        {"no list", "", "MY", {{0, 2}, {1, 0}}, ~0u, 0, {"Failed to load official theme list data file"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        setList(c.list);
        // A stored region stays for the following cases, so the case without one works just at the
        // head of the array.
        if (c.region) {
            ASSERT_TRUE(config()->setString(Config::Ids::kRealRegion, c.region));
        }
        log.clear();
        auto manager = std::make_unique<ThemeManager>();
        // init is called without a drain: the table has to be complete when it returns, whatever
        // is still queued on the logic thread.
        manager->init();
        EXPECT_EQ(themesOf(*manager), c.table);
        // A list that is stored but unreadable still reports size=0; the line is absent when no
        // list could be loaded at all.
        if (c.loaded == ~0u) {
            EXPECT_FALSE(log.contains("official_themes_loaded"));
        } else {
            EXPECT_EQ(log.count("official_themes_loaded|size=" + std::to_string(c.loaded)), 1u);
        }
        EXPECT_EQ(log.count("Duplicate theme id"), c.duplicates);
        for (const std::string& line : c.lines) EXPECT_EQ(log.count(line), 1u) << line;
        manager.reset();
    }
}

TEST_F(ThemeManagerTest, TableEntriesCarryTheirPaths) {
    setList(themeList({theme("12")}));
    auto manager = started();
    std::vector<IThemeManager::ThemeInfo> list;
    manager->getThemeList(list);
    // The custom theme 0, the packed theme 1 and the official 12, in this order, which the indexes
    // below rely on.
    ASSERT_EQ(list.size(), 3u);
    EXPECT_EQ(ZefUtils::WideToUtf8(list[0].imagePath), custom("0.jpg"));
    EXPECT_EQ(ZefUtils::WideToUtf8(list[0].thumbnailPath), custom("0.thumbnail.jpg"));
    EXPECT_EQ(ZefUtils::WideToUtf8(list[1].imagePath), cache("1.jpg"));
    EXPECT_EQ(ZefUtils::WideToUtf8(list[2].imagePath), cache("12.jpg"));
    EXPECT_EQ(ZefUtils::WideToUtf8(list[2].thumbnailPath), cache("12.thumbnail.jpg"));
    // init made both folders.
    EXPECT_TRUE(boost::filesystem::is_directory(cache("")));
    EXPECT_TRUE(boost::filesystem::is_directory(custom("")));

    IThemeManager::ThemeInfo info;
    // A value no theme has here, to show that a failed look-up leaves the caller's structure
    // untouched.
    info.id = 77;
    EXPECT_FALSE(manager->getThemeInfo(99, info));
    EXPECT_EQ(info.id, 77);
    EXPECT_TRUE(log.contains("Wrong skin id"));
    ASSERT_TRUE(manager->getThemeInfo(12, info));
    EXPECT_EQ(info.kind, 1);
    EXPECT_EQ(ZefUtils::WideToUtf8(info.imagePath), cache("12.jpg"));
}

// --- Selection and restore ---------------------------------------------------------------------

TEST_F(ThemeManagerTest, SelectionBeforeAndAfterInit) {
    setList(themeList({theme("12")}));
    ThemeManager manager;
    // Both ids already name the packed theme although the table is still empty, so callers get a
    // usable answer before init.
    EXPECT_EQ(manager.getSelectedThemeId(), 1);
    EXPECT_EQ(manager.getAppliedThemeId(), 1);
    EXPECT_TRUE(themesOf(manager).empty());

    manager.init();
    ASSERT_TRUE(ZefTest::drainLogicThread());
    // Nothing stored: the packed theme, applied without any file.
    EXPECT_EQ(manager.getSelectedThemeId(), 1);
    EXPECT_EQ(manager.getAppliedThemeId(), 1);
    EXPECT_FALSE(exists(cache("1.jpg")));
    // init writes the path of the packed theme even though no such file exists.
    EXPECT_EQ(stored(), cache("1.jpg"));

    // 12 without its image is selected but not applied; once the file is there it is.
    server.setResponse("/x/12.jpg", notFound());
    // The server answers 404 for the image, so the selection cannot be completed by a download and
    // the file appears just when the test writes it.
    manager.setSelectedTheme(12);
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_EQ(manager.getSelectedThemeId(), 12);
    EXPECT_EQ(manager.getAppliedThemeId(), 1);
    EXPECT_EQ(stored(), cache("12.jpg"));
    // No new selection follows: the applied id changes because it depends on whether the selected
    // theme's image is there when asked.
    writeFile(cache("12.jpg"), ImageSamples::jpeg(40, 30));
    EXPECT_EQ(manager.getAppliedThemeId(), 12);

    // An unknown id changes nothing.
    manager.setSelectedTheme(99);
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_EQ(manager.getSelectedThemeId(), 12);
    EXPECT_EQ(stored(), cache("12.jpg"));
    EXPECT_TRUE(log.contains("Selected a wrong theme id"));

    // Selecting with the file present applies it at once.
    manager.setSelectedTheme(12);
    ASSERT_TRUE(ZefTest::drainLogicThread());
    // The single entry shows that nothing before this selection reached the notifier, neither the
    // packed theme nor 12 without its image.
    EXPECT_EQ(notifier()->paths(), Paths{cache("12.jpg")});
    // The line is compared letter for letter, so the spelling here has to match the one logged.
    EXPECT_TRUE(log.contains("appy_theme|id=12, path=" + cache("12.jpg")));

    // refreshTheme: a theme not selected is only announced; the selected one is re-applied.
    recorder.clear();
    // Id 7 is not in the table, yet it is announced: the id is passed on without a look-up.
    manager.refreshTheme(7);
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_EQ(recorder.calls<void(int)>(kThumbDone), (std::vector<std::tuple<int>>{{7}}));
    EXPECT_EQ(notifier()->paths().size(), 1u);
    manager.refreshTheme(12);
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_EQ(notifier()->paths(), (Paths{cache("12.jpg"), cache("12.jpg")}));
}

TEST_F(ThemeManagerTest, RestoresThePreviousPick) {
    struct Case {
        const char* name;
        std::vector<std::string> list;
        std::string stored;  // empty: absent
        std::vector<std::string> files;
        // Selected and applied differ when the stored theme is known but its image is missing: 12
        // stays selected while the packed theme 1 is shown.
        int selected;
        int applied;
        Paths notified;
        bool invalidLine;
    };
    const std::string image12 = cache("12.jpg");
    // A stored path counts if its file name gives an id in the table. The custom theme needs both
    // its image and its thumbnail, otherwise the pick falls back to 1. "abc" gives no id, and this
    // case alone logs the invalid path.
    const Case cases[] = {
        {"absent", {theme("12")}, "", {}, 1, 1, {}, false},
        {"packed without file", {theme("12")}, cache("1.jpg"), {}, 1, 1, {}, false},
        {"12 without its file", {theme("12")}, image12, {}, 12, 1, {}, false},
        {"12 with its file", {theme("12")}, image12, {image12}, 12, 12, {image12}, false},
        {"12 not listed", {theme("7")}, image12, {image12}, 1, 1, {}, false},
        {"not an id", {theme("12")}, cache("abc.jpg"), {}, 1, 1, {}, true},
        {"custom with both files", {}, custom("0.jpg"), {custom("0.jpg"), custom("0.thumbnail.jpg")}, 0, 0,
         {custom("0.jpg")}, false},
        {"custom without thumbnail", {}, custom("0.jpg"), {custom("0.jpg")}, 1, 1, {}, false},
    };
    // Keeps a download from supplying the image that "12 without its file" needs to be missing.
    server.setResponse("/x/12.jpg", notFound());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the files of the case before, including images that would make a theme count as
        // applied.
        boost::filesystem::remove_all(host.dataDir() + "/Morvia");
        for (const std::string& file : c.files) writeFile(file, ImageSamples::jpeg(40, 30));
        setList(themeList(c.list));
        // "absent" has to be the first case: init stores a path itself, so the value is never
        // absent again afterwards.
        if (!c.stored.empty()) {
            ASSERT_TRUE(config()->setString(Config::Ids::kSelectedThemeImagePath, c.stored));
        }
        log.clear();
        // The notifier collects paths over all cases, so each compares just the part added since
        // this point.
        const size_t before = notifier()->paths().size();

        auto manager = started();
        EXPECT_EQ(manager->getSelectedThemeId(), c.selected);
        EXPECT_EQ(manager->getAppliedThemeId(), c.applied);
        const Paths all = notifier()->paths();
        EXPECT_EQ(Paths(all.begin() + before, all.end()), c.notified);
        EXPECT_EQ(log.contains("invalid_img_path_store_in_db|path=" + c.stored), c.invalidLine);
    }
}

TEST_F(ThemeManagerTest, WithoutOwnIdThereIsNoCustomFolder) {
    setUid(0);
    const std::string users = host.dataDir() + "/Morvia/zef/user";
    {
        // This manager is destroyed at the end of the block, before the files of an earlier run
        // are laid out for the second one.
        auto manager = started();
        EXPECT_TRUE(log.contains("Failed to get my id"));
        EXPECT_TRUE(boost::filesystem::is_directory(cache("")));
        EXPECT_FALSE(exists(users));
        IThemeManager::ThemeInfo info;
        ASSERT_TRUE(manager->getThemeInfo(0, info));
        // The custom entry is in the table all the same, but with no path, as there is no user
        // folder to build it from.
        EXPECT_EQ(info.kind, 2);
        EXPECT_TRUE(info.imagePath.empty());

        ZefTest::TempDir sources;
        writeFile(sources.file("a.jpg"), ImageSamples::jpeg(40, 30));
        writeFile(sources.file("a_t.jpg"), ImageSamples::jpeg(4, 3));
        IThemeManager::ThemeInfo pick;
        pick.imagePath = ZefUtils::Utf8ToWide(sources.file("a.jpg"));
        pick.thumbnailPath = ZefUtils::Utf8ToWide(sources.file("a_t.jpg"));
        manager->addCustomTheme(pick);
        ASSERT_TRUE(ZefTest::drainLogicThread());
        // dst is empty because the custom entry has no path. The source files are valid, so the
        // failure comes from the target.
        EXPECT_TRUE(log.contains("move_cus_theme_failed|img=" + sources.file("a.jpg") + ", dst=, err=2"));
        EXPECT_EQ(manager->getSelectedThemeId(), 1);
        EXPECT_FALSE(exists(users));
    }

    // The custom theme of an earlier run, named by the stored value, is not restored.
    writeFile(custom("0.jpg"), ImageSamples::jpeg(40, 30));
    writeFile(custom("0.thumbnail.jpg"), ImageSamples::jpeg(4, 3));
    // The stored path and both files would be enough for a restore if the user id were known;
    // without it the path matches no entry, and init stores the packed one instead.
    ASSERT_TRUE(config()->setString(Config::Ids::kSelectedThemeImagePath, custom("0.jpg")));
    auto manager = started();
    EXPECT_EQ(manager->getSelectedThemeId(), 1);
    EXPECT_EQ(stored(), cache("1.jpg"));
    EXPECT_TRUE(notifier()->paths().empty());
}

// --- Custom theme ------------------------------------------------------------------------------

TEST_F(ThemeManagerTest, AddCustomThemeCopiesSelectsAndAnnounces) {
    auto manager = started();
    std::mutex mutex;
    // The notifier and the signal write into one list, so that their order can be checked: the
    // theme is applied first and announced afterwards.
    std::vector<std::string> events;
    notifier()->setListener([&](const std::string& path) {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back("notify " + path);
    });
    auto connections = std::make_shared<nsNamedSigslot::ObjectContainer<nsNamedSigslot::ObjectBase>>();
    connections->add(SingletonT<Framework::SignalManager2>::getInstance()->connect<void(int)>(
        kThumbDone,
        [&](int id) {
            std::lock_guard<std::mutex> lock(mutex);
            // The handler asks the manager from inside the signal, which shows that the new
            // selection is already visible when the announcement goes out.
            events.push_back("signal " + std::to_string(id) + " selected " +
                             std::to_string(manager->getSelectedThemeId()));
        },
        "ThemeManagerTest::onThumbnail"));

    ZefTest::TempDir sources;
    const std::string picture = ImageSamples::jpeg(800, 600, 0xC0, true, 4096);
    const std::string small = ImageSamples::jpeg(80, 60);
    writeFile(sources.file("pic.jpg"), picture);
    writeFile(sources.file("pic_t.jpg"), small);
    IThemeManager::ThemeInfo pick;
    // The id and kind passed in are deliberately wrong for a custom theme: the entry must still
    // come out as id 0, kind 2.
    pick.id = 55;
    pick.kind = 1;
    pick.imagePath = ZefUtils::Utf8ToWide(sources.file("pic.jpg"));
    pick.thumbnailPath = ZefUtils::Utf8ToWide(sources.file("pic_t.jpg"));
    manager->addCustomTheme(pick);
    ASSERT_TRUE(ZefTest::drainLogicThread());
    // Disconnected before events is read below, where no lock is taken.
    connections->release();

    EXPECT_EQ(events, (std::vector<std::string>{"notify " + custom("0.jpg"), "signal 0 selected 0"}));
    EXPECT_EQ(manager->getSelectedThemeId(), 0);
    EXPECT_EQ(manager->getAppliedThemeId(), 0);
    EXPECT_EQ(stored(), custom("0.jpg"));
    IThemeManager::ThemeInfo info;
    ASSERT_TRUE(manager->getThemeInfo(0, info));
    EXPECT_EQ(info.kind, 2);
    EXPECT_EQ(ZefUtils::WideToUtf8(info.imagePath), custom("0.jpg"));
    EXPECT_EQ(ZefUtils::WideToUtf8(info.thumbnailPath), custom("0.thumbnail.jpg"));
    EXPECT_EQ(readFile(custom("0.jpg")), picture);
    EXPECT_EQ(readFile(custom("0.thumbnail.jpg")), small);
    // The user's own files stay.
    EXPECT_EQ(readFile(sources.file("pic.jpg")), picture);
    EXPECT_EQ(readFile(sources.file("pic_t.jpg")), small);
}

TEST_F(ThemeManagerTest, AddCustomThemeRefusesWhatIsNoJpeg) {
    setList(themeList({theme("12")}));
    // Theme 12 is restored with its image, so a refused custom theme has a selection to leave
    // alone, one that differs from the default 1.
    writeFile(cache("12.jpg"), ImageSamples::jpeg(40, 30));
    ASSERT_TRUE(config()->setString(Config::Ids::kSelectedThemeImagePath, cache("12.jpg")));
    auto manager = started();
    ASSERT_EQ(manager->getSelectedThemeId(), 12);
    std::vector<IThemeManager::ThemeInfo> tableBefore;
    manager->getThemeList(tableBefore);

    ZefTest::TempDir sources;
    writeFile(sources.file("ok.jpg"), ImageSamples::jpeg(40, 30));
    writeFile(sources.file("png.jpg"), ImageSamples::png(40, 30));
    // A real JPEG, refused for its width of 9000.
    writeFile(sources.file("big.jpg"), ImageSamples::jpeg(9000, 30));
    struct Case {
        const char* image;
        const char* thumbnail;
        std::string line;
    };
    // The log gives err=2 for a missing source and err=22 for one that is refused. In the last
    // case the image is accepted and the thumbnail is what fails, which must undo the pick just
    // the same.
    const Case cases[] = {
        {"png.jpg", "ok.jpg",
         "move_cus_theme_failed|img=" + sources.file("png.jpg") + ", dst=" + custom("0.jpg") + ", err=22"},
        {"missing.jpg", "ok.jpg",
         "move_cus_theme_failed|img=" + sources.file("missing.jpg") + ", dst=" + custom("0.jpg") + ", err=2"},
        {"big.jpg", "ok.jpg",
         "move_cus_theme_failed|img=" + sources.file("big.jpg") + ", dst=" + custom("0.jpg") + ", err=22"},
        {"ok.jpg", "png.jpg",
         "move_cus_theme_thumb_failed|thumb=" + sources.file("png.jpg") + ", dst=" + custom("0.thumbnail.jpg") +
             ", err=22"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        log.clear();
        recorder.clear();
        IThemeManager::ThemeInfo pick;
        pick.imagePath = ZefUtils::Utf8ToWide(sources.file(c.image));
        pick.thumbnailPath = ZefUtils::Utf8ToWide(sources.file(c.thumbnail));
        manager->addCustomTheme(pick);
        ASSERT_TRUE(ZefTest::drainLogicThread());
        EXPECT_EQ(log.count(c.line), 1u);
        EXPECT_EQ(manager->getSelectedThemeId(), 12);
        EXPECT_EQ(stored(), cache("12.jpg"));
        std::vector<IThemeManager::ThemeInfo> table;
        manager->getThemeList(table);
        // Checked with ASSERT because the loop below indexes both lists.
        ASSERT_EQ(table.size(), tableBefore.size());
        for (size_t i = 0; i < table.size(); ++i) {
            EXPECT_EQ(table[i].id, tableBefore[i].id);
            EXPECT_EQ(table[i].kind, tableBefore[i].kind);
            EXPECT_EQ(table[i].imagePath, tableBefore[i].imagePath);
        }
        EXPECT_EQ(recorder.count(kThumbDone), 0u);
    }
    // Looks at the thumbnail alone, since the last case fails after the image step.
    EXPECT_FALSE(exists(custom("0.thumbnail.jpg")));
}

// --- Downloads ---------------------------------------------------------------------------------

TEST_F(ThemeManagerTest, ThumbnailsAreFetchedOnceAtATimeAndAgainAfterAFailure) {
    setList(themeList({theme("3"), theme("12")}));
    const std::string thumb3 = ImageSamples::jpeg(16, 9);
    server.setResponse("/x/3.thumbnail.jpg", body(thumb3));
    server.setResponse("/x/12.thumbnail.jpg", notFound());

    ThemeManager manager;
    {
        // Everything below queues on the logic thread before the first download can end.
        ZefTest::ThreadBlocker blocker(ZefTaskManager::TaskPool::getInstance(), ZEF_THREADNAME_COMMON_LOGIC);
        // The block must have taken hold before init is called, or a download could complete
        // between the requests. init and getThemeList run on this thread and must return while the
        // logic thread is held.
        ASSERT_TRUE(blocker.waitStarted());
        manager.init();
        std::vector<IThemeManager::ThemeInfo> list;
        manager.getThemeList(list);
        manager.getThemeList(list);
        // Themes 0, 1, 3 and 12. init and both reads want the same two thumbnails, but each file
        // may be requested once while its download is pending.
        EXPECT_EQ(list.size(), 4u);
    }
    ASSERT_TRUE(recorder.waitFor(kThumbDone, 1, 20s));
    // The failure of 12 and the success of 3 arrive in no fixed order, so both are awaited before
    // anything is counted.
    waitForLog("download_thumb_failed");
    EXPECT_EQ(requestsFor("3.thumbnail.jpg"), 1u);
    EXPECT_EQ(requestsFor("12.thumbnail.jpg"), 1u);
    EXPECT_EQ(recorder.calls<void(int)>(kThumbDone), (std::vector<std::tuple<int>>{{3}}));
    EXPECT_GE(recorder.count(kReloadPacked), 1u);
    // stat=1 stands in the line for the 404 reply; a reply that arrives but is no JPEG gives
    // stat=2 in the next test.
    EXPECT_EQ(log.count("download_thumb_failed|url=" + url("12.thumbnail.jpg") + ", path=" + cache("12.thumbnail.jpg") +
                        ", stat=1"),
              1u);
    EXPECT_EQ(log.count("downloading_theme|id=3, thumb=" + cache("3.thumbnail.jpg") + ", url=" + url("3.thumbnail.jpg")),
              1u);
    EXPECT_EQ(readFile(cache("3.thumbnail.jpg")), thumb3);
    EXPECT_FALSE(exists(cache("12.thumbnail.jpg")));
    // The download is written under a .part name, which must be gone once the file has its final
    // one.
    EXPECT_FALSE(exists(cache("3.thumbnail.jpg.part")));

    // The failed one is asked for again; the one on disk is not.
    std::vector<IThemeManager::ThemeInfo> list;
    manager.getThemeList(list);
    // Two in total: the line of the first failure is still in the log.
    waitForLog("download_thumb_failed", 2);
    EXPECT_EQ(requestsFor("12.thumbnail.jpg"), 2u);
    EXPECT_EQ(requestsFor("3.thumbnail.jpg"), 1u);
}

TEST_F(ThemeManagerTest, DownloadedFilesThatAreNoJpegNeverReachTheirPaths) {
    setList(themeList({theme("5")}));
    server.setResponse("/x/5.thumbnail.jpg", body(ImageSamples::png(16, 9)));
    server.setResponse("/x/5.jpg", body("<html>not a picture</html>"));
    auto manager = started();
    // Selecting asks for the full image. The thumbnail is asked for without it, so both kinds of
    // download fail here.
    manager->setSelectedTheme(5);
    waitForLog("download_thumb_failed");
    waitForLog("download_img_failed");
    EXPECT_EQ(log.count("download_thumb_failed|url=" + url("5.thumbnail.jpg") + ", path=" + cache("5.thumbnail.jpg") +
                        ", stat=2"),
              1u);
    EXPECT_EQ(log.count("download_img_failed|url=" + url("5.jpg") + ", path=" + cache("5.jpg") + ", stat=2"), 1u);
    // A rejected body must leave neither the final file, which would count as downloaded, nor its
    // .part.
    for (const char* name : {"5.jpg", "5.jpg.part", "5.thumbnail.jpg", "5.thumbnail.jpg.part"}) {
        EXPECT_FALSE(exists(cache(name))) << name;
    }
    EXPECT_EQ(recorder.count(kThumbDone), 0u);
    EXPECT_TRUE(notifier()->paths().empty());
    EXPECT_EQ(manager->getAppliedThemeId(), 1);
}

// The restore selects 12 and asks for its image a second time. Run by init on the logic thread,
// the selection's download starts before init returns, so the cache folder must exist by then.
class RestoredThemeTest : public ThemeManagerTest, public ::testing::WithParamInterface<bool> {};

TEST_P(RestoredThemeTest, AMissingImageOfTheRestoredThemeIsFetchedAndAppliedOnce) {
    const bool initOnLogicThread = GetParam();
    setList(themeList({theme("12")}));
    const std::string image = ImageSamples::jpeg(1280, 720);
    server.setResponse("/x/12.jpg", body(image));
    server.setResponse("/x/12.thumbnail.jpg", notFound());
    // The stored path is what makes init restore 12; its image is not on disk, so it has to be
    // downloaded.
    ASSERT_TRUE(config()->setString(Config::Ids::kSelectedThemeImagePath, cache("12.jpg")));

    std::unique_ptr<ThemeManager> manager;
    if (initOnLogicThread) {
        // Assigned before the task is queued, because the task reaches the manager through this
        // variable.
        manager = std::make_unique<ThemeManager>();
        ZefTest::Event done;
        ZefTaskManager::TaskHandle handle = ZefTaskManager::TaskPool::getInstance()->Run(
            {[&] {
                 manager->init();
                 done.set();
             },
             "RestoredThemeTest::init"},
            true, ZEF_THREADNAME_COMMON_LOGIC);
        ASSERT_TRUE(handle);
        // Also keeps done and manager, captured by reference, alive until init has returned.
        ASSERT_TRUE(done.wait());
    } else {
        manager = started();
    }
    ASSERT_TRUE(ZefTest::eventually([&] { return !notifier()->paths().empty(); }));
    // Without this drain, a second notification still queued would be missed and the check for
    // exactly one would pass too early.
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_EQ(notifier()->paths(), Paths{cache("12.jpg")});
    // The restore asks for the image twice, but the second request must join the pending one.
    EXPECT_EQ(requestsFor("12.jpg"), 1u);
    EXPECT_EQ(readFile(cache("12.jpg")), image);
    EXPECT_EQ(manager->getAppliedThemeId(), 12);
    EXPECT_EQ(log.count("downloading_theme|id=12, img=" + cache("12.jpg") + ", url=" + url("12.jpg")), 1u);
    EXPECT_EQ(log.count("upd_selected_theme|id=12"), 1u);
    EXPECT_EQ(log.count("download_img_failed"), 0u);
}

INSTANTIATE_TEST_SUITE_P(InitThread, RestoredThemeTest, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("OnLogicThread") : std::string("OnCallerThread");
                         });

TEST_F(ThemeManagerTest, AnImageForAThemeNoLongerSelectedIsNotApplied) {
    setList(themeList({theme("12")}));
    server.setResponse("/x/12.jpg", body(ImageSamples::jpeg(64, 64)));
    server.setResponse("/x/12.thumbnail.jpg", notFound());
    auto manager = started();
    // Lets the thumbnail's 404 come in first, so that its outcome does not mix with that of the
    // image. The recorder is cleared after it.
    waitForLog("download_thumb_failed");
    recorder.clear();
    {
        // Both selections run before the image's completion can be queued.
        ZefTest::ThreadBlocker blocker(ZefTaskManager::TaskPool::getInstance(), ZEF_THREADNAME_COMMON_LOGIC);
        ASSERT_TRUE(blocker.waitStarted());
        manager->setSelectedTheme(12);
        manager->setSelectedTheme(1);
    }
    // The image is kept on disk although its theme was given up; what must not happen is that it
    // is applied or announced.
    ASSERT_TRUE(ZefTest::eventually([&] { return exists(cache("12.jpg")); }));
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_EQ(manager->getSelectedThemeId(), 1);
    EXPECT_TRUE(notifier()->paths().empty());
    EXPECT_EQ(recorder.count(kThumbDone), 0u);
}

// --- Locks and lifetime ------------------------------------------------------------------------

// A notifier that, while it is called, waits (at most 10 s) for another thread's read of the
// table. The reader is joined later, so a reader stuck behind a lock only fails the test.
class WaitingNotifier {
public:
    // Takes a reference to the caller's pointer and reads it on each call, so that variable has to
    // outlive this object.
    WaitingNotifier(ZefUtils::SkinChangeNotifier& notifier, ThemeManager*& manager) : notifier_(notifier) {
        notifier_.setListener([this, &manager](const std::string&) {
            // Shared with the reader, because after a timeout the listener returns while the
            // reader may still be blocked and sets the value later.
            auto read = std::make_shared<std::promise<void>>();
            std::future<void> readDone = read->get_future();
            {
                // Held just while the thread is added, not during the wait, so results() and
                // joinReaders() never have to wait 10 s for it.
                std::lock_guard<std::mutex> lock(mutex_);
                readers_.emplace_back([read, &manager] {
                    std::vector<IThemeManager::ThemeInfo> list;
                    manager->getThemeList(list);
                    read->set_value();
                });
            }
            const bool returned = readDone.wait_for(10s) == std::future_status::ready;
            std::lock_guard<std::mutex> lock(mutex_);
            results_.push_back(returned);
        });
    }
    ~WaitingNotifier() {
        // The listener goes first, so that no reader can be added after the join below has taken
        // the list.
        notifier_.setListener(nullptr);
        joinReaders();
    }
    void joinReaders() {
        std::vector<std::thread> readers;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // The threads are moved out and joined without the mutex. The list is empty
            // afterwards, so a repeated call joins just those started since.
            readers.swap(readers_);
        }
        for (std::thread& t : readers) t.join();
    }
    std::vector<bool> results() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return results_;
    }

private:
    ZefUtils::SkinChangeNotifier& notifier_;
    mutable std::mutex mutex_;
    std::vector<bool> results_;
    std::vector<std::thread> readers_;
};

TEST_F(ThemeManagerTest, TheNotifierMayWaitForAnotherThreadsRead) {
    setList(themeList({theme("12")}));
    writeFile(cache("12.jpg"), ImageSamples::jpeg(40, 30));
    ASSERT_TRUE(config()->setString(Config::Ids::kSelectedThemeImagePath, cache("12.jpg")));
    ThemeManager manager;
    ThemeManager* current = &manager;
    // Declared after manager and current, so it is destroyed first and its readers are joined
    // while both still exist.
    WaitingNotifier waiting(*notifier(), current);

    // init on the logic thread restores 12, whose image is there: the notifier runs inside init.
    Framework::CallbackHolder holder;
    ZefTest::Event done;
    Framework::runTrackedTask(holder, false, ZefTaskManager::TaskPool::getInstance(), [&] {
        manager.init();
        done.set();
    }, std::string());
    EXPECT_TRUE(done.wait());
    // If the wait timed out, the task may still be queued with references to manager and done, so
    // it is cancelled before they go.
    holder.cancelAll();
    waiting.joinReaders();
    // One call, and its reader finished in time: init holds no lock that getThemeList needs while
    // it notifies.
    EXPECT_EQ(waiting.results(), std::vector<bool>{true});

    ZefTest::TempDir sources;
    writeFile(sources.file("a.jpg"), ImageSamples::jpeg(40, 30));
    writeFile(sources.file("b.jpg"), ImageSamples::jpeg(4, 3));
    IThemeManager::ThemeInfo pick;
    pick.imagePath = ZefUtils::Utf8ToWide(sources.file("a.jpg"));
    pick.thumbnailPath = ZefUtils::Utf8ToWide(sources.file("b.jpg"));
    manager.addCustomTheme(pick);
    ASSERT_TRUE(ZefTest::drainLogicThread());
    // The second entry comes from addCustomTheme, which must notify without holding that lock too.
    EXPECT_EQ(waiting.results(), (std::vector<bool>{true, true}));
    EXPECT_EQ(manager.getSelectedThemeId(), 0);
    waiting.joinReaders();
}

TEST_F(ThemeManagerTest, NoCompletionReachesADestroyedManager) {
    std::vector<std::string> elements;
    for (int id = 2; id < 10; ++id) {
        elements.push_back(theme(std::to_string(id)));
        // Eight themes, ids 2 to 9, whose replies are held for 300 ms, so the manager can be
        // destroyed with downloads in flight.
        server.setResponse("/x/" + std::to_string(id) + ".thumbnail.jpg", body(ImageSamples::jpeg(8, 8), 300ms));
    }
    setList(themeList(elements));
    server.setResponse("/x/marker", body("m", 300ms));
    {
        auto manager = started();
        // At least one request has reached the server, so the manager is not destroyed before its
        // downloads have begun.
        ASSERT_TRUE(server.waitForRequests(1, 20s));
    }
    // Completions run in order on the downloader's thread: once a later download of another
    // owner has ended, none of the theme downloads can still report.
    ZefTest::Event marker;
    // The address of marker serves as the owner, distinct from the manager, so dropping the
    // manager's downloads leaves this one alone.
    getHttpDownloader()->download(
        &marker, ZefUtils::Utf8ToWide(url("marker")), ZefUtils::Utf8ToWide(host.dataDir() + "/marker"), 0,
        [&marker](unsigned, Download::DownloadState, std::shared_ptr<Download::TaskInfo>) { marker.set(); },
        Download::DownloadCallback());
    ASSERT_TRUE(marker.wait());
    // A completion may already have queued work on the logic thread; it gets its chance to run
    // before the checks.
    ASSERT_TRUE(ZefTest::drainLogicThread());
    // Abandoned downloads report neither success nor failure.
    EXPECT_EQ(recorder.count(kThumbDone), 0u);
    EXPECT_FALSE(log.contains("download_thumb_failed"));
}

}  // namespace
