/*
 * Runs avatar lookups, downloads, catalogue loads and uploads against a local HTTP server, with
 * signals, log lines and journal entries recorded for checking. Two fixtures carry the shared
 * state: the first points the application folder and upload server at test locations and creates
 * the manager on first use, and the second adds a picture, a thumbnail and an own user record.
 * Work that ends on another thread is awaited through a recorded signal, a log line or a drained
 * logic thread before its outcome is checked. Tests that expect nothing to happen drain the logic
 * thread or wait out a comparable transfer first, because an early check would pass for the wrong
 * reason.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "Manager/media/AvatarCatalogue.h"
#include "Manager/media/AvatarManager.h"
#include "Manager/media/AvatarName.h"
#include "host/cipherkit/CryptUtil.h"
#include "host/datamodel/AvatarCategoryInfo.h"
#include "host/datamodel/UserInfo.h"
#include "host/filetransfer/ImageDownloader.h"
#include "tests/Manager/media/AvatarTestSupport.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Multipart.h"

namespace {

using namespace AvatarTest;
using namespace std::chrono_literals;
using Categories = std::vector<boost::shared_ptr<Data::AvatarCategoryInfo>>;
using ZefCore::AvatarManager;
using ZefTest::HttpTestServer;
using ResultSig = void(bool);

// Runs the work on the common logic thread and blocks until it has finished, so callers can
// capture locals by reference and read them straight afterwards. The event is shared with the
// task, so it outlives this function if the wait gives up.
void onLogicThread(const std::function<void()>& work) {
    auto done = std::make_shared<ZefTest::Event>();
    auto handle = ZefTaskManager::TaskPool::getInstance()->Run(ZefTaskManager::CallbackStruct_t{[work, done] {
                                                                   work();
                                                                   done->set();
                                                               },
                                                                                                 "test"},
                                                               true, ZEF_THREADNAME_COMMON_LOGIC);
    // A fatal assertion leaves only this helper. The calling test records the failure and carries
    // on.
    ASSERT_TRUE(done->wait());
}

// "id:name:count=avatar,avatar|..." for comparisons.
std::string describe(const Categories& categories) {
    // Two categories give text such as "c1:Animals:2=a1,a2|c2:Games:0=". The count matters because
    // an empty list and a list holding one empty id would otherwise both end in "=".
    std::string text;
    for (const auto& c : categories) {
        // Testing the text is enough to place separators, since even a category with empty fields
        // has already added its colons.
        if (!text.empty()) text += "|";
        text += c->id + ":" + c->name + ":" + std::to_string(c->avatarIds.size()) + "=";
        for (size_t i = 0; i < c->avatarIds.size(); ++i) text += (i ? "," : "") + c->avatarIds[i];
    }
    return text;
}

// Managers are made on the heap: see AvatarCacheTest.cpp.
class AvatarManagerTest : public AvatarFixture {
protected:
    // Folder, connection state and upload server are set here, before any manager exists, because
    // manager() creates it later. Both result signals are recorded from the start, so a test can
    // also assert that one of them did not fire.
    AvatarManagerTest() {
        fshelper::PathHelper::setAppFolder(app_.path());
        setConnected(true);
        config()->setString(Config::Ids::kAvatarUploadServer, server_.url("/upload"));
        recorder_.record<ResultSig>("MyAvatarUploadResult");
        recorder_.record<ResultSig>("MyGroupAvatarUploadResult");
    }
    ~AvatarManagerTest() override { fshelper::PathHelper::setAppFolder(boost::filesystem::path()); }

    AvatarManager& manager() {
        // Creation is delayed so that a test can change the configuration first. A test that only
        // emits signals must call manager() beforehand, or nothing is listening. There is no lock,
        // so the first call has to come before other threads use it.
        if (!manager_) manager_ = std::make_unique<AvatarManager>();
        return *manager_;
    }
    Categories categories() {
        // Starts from an empty list on each call because getAvatarCategories appends to what it is
        // given.
        Categories out;
        manager().getAvatarCategories(out);
        return out;
    }
    std::wstring defaultPath() const { return wide(app_.path() + "/res/avatar/default.png"); }

    ZefTest::TempDir app_;
    ZefTest::LogCapture log_;
    // Declared after the temporary folder and the log capture, so it is destroyed before them and
    // both still exist while the manager shuts down.
    std::unique_ptr<AvatarManager> manager_;
    // "FileDownloaded" comes from another module; the test stands in for it.
    std::shared_ptr<nsNamedSigslot::Signal<void(unsigned int, unsigned int)>> fileDownloaded_ =
        SingletonT<Framework::SignalManager2>::getInstance()->createSignal<void(unsigned int, unsigned int)>(
            NamedSignals::kFileDownloaded);
};

// --- Path and address dispatch ----------------------------------------------------------------

TEST_F(AvatarManagerTest, NamesAreDispatchedByLengthAndStyle) {
    // One picture is stored under a bare id and one under uid and id. 2147483948 is 0x8000012C,
    // which is 300 with the top bit set, and that bit is what selects the per-user file and
    // address.
    writeFile(cacheFolder() + "300.jpg", ImageSamples::jpeg(4, 4));
    writeFile(cacheFolder() + "55.2147483948.jpg", ImageSamples::jpeg(4, 4));
    // Builds a 32-byte name with the uid in bytes 0 to 7 and the id in bytes 8 to 11, both most
    // significant byte first, and zeros after that. For uid 55 and id 300, byte 7 is 0x37, and
    // bytes 10 and 11 are 0x01 and 0x2C.
    auto oldStyle = [](uint64_t uid, uint32_t id) {
        std::string name(32, '\0');
        for (int i = 0; i < 8; ++i) name[i] = static_cast<char>(uid >> (56 - 8 * i));
        for (int i = 0; i < 4; ++i) name[8 + i] = static_cast<char>(id >> (24 - 8 * i));
        return name;
    };
    struct Case {
        const char* what;
        uint64_t uid;
        std::string name;
        bool result;
        std::wstring path;
        std::string url;  // "-": empty and false
    };
    const std::string shared300 = server_.url("/shared/") + "path/300.jpg";
    // Lengths 31 and 33 sit on either side of the 32 bytes a name must have. A uid of 0 inside the
    // name matches any caller, and the caller's uid then builds the file name. A different
    // non-zero uid gives the default picture and no address.
    const std::vector<Case> cases{
        {"empty", 55, "", true, defaultPath(), "-"},
        {"31 bytes", 55, std::string(31, '\x01'), true, defaultPath(), "-"},
        {"33 bytes", 55, std::string(33, '\x01'), true, defaultPath(), "-"},
        {"old-style, uid 0", 55, oldStyle(0, 300), true, wide(cacheFolder() + "300.jpg"), shared300},
        {"old-style, own uid", 55, oldStyle(55, 300), true, wide(cacheFolder() + "300.jpg"), shared300},
        {"old-style, caller's uid is used", 55, oldStyle(0, 0x8000012C), true,
         wide(cacheFolder() + "55.2147483948.jpg"), server_.url("/users/") + "55.2147483948.jpg"},
        {"old-style, another user", 55, oldStyle(56, 300), true, defaultPath(), "-"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Both outputs start with a stale value, which shows that they are overwritten even when
        // there is no picture or address to return.
        std::wstring path = L"stale";
        EXPECT_EQ(manager().getUserAvatarPath(c.uid, c.name, path), c.result);
        EXPECT_EQ(path, c.path);
        std::string url = "stale";
        EXPECT_EQ(manager().getAvatarUrl(c.uid, c.name, url), c.url != "-");
        EXPECT_EQ(url, c.url == "-" ? "" : c.url);
    }
    // A fetch started by a lookup could still be queued on the logic thread, so the queue is
    // emptied before checking that the server saw no request.
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_EQ(manager().getDefaultUserAvatarPath(), defaultPath());
    EXPECT_EQ(manager().getDefaultChannelIconPath(), L":/Im/images/res/avatar/defaultChannel.png");
}

TEST_F(AvatarManagerTest, MissingNewStylePictureGivesTheDefaultAndArrivesLater) {
    const std::string name = newStyleName(5);
    const std::string hex = ZefCore::AvatarName::hexName(name);
    HttpTestServer::Response picture;
    picture.body = ImageSamples::jpeg(30, 30);
    // The reply has to be in place before the lookup, because the lookup itself starts the
    // download.
    server_.setResponse("/named/" + hex, picture);
    std::wstring path;
    // False means the default is a stopgap while the picture is fetched. Names that cannot be
    // resolved get the same default path with true, as the dispatch test shows.
    EXPECT_FALSE(manager().getUserAvatarPath(8, name, path));
    EXPECT_EQ(path, defaultPath());
    std::string url;
    // The address is worked out from the name alone, so it is available whether or not the picture
    // has arrived.
    EXPECT_TRUE(manager().getAvatarUrl(8, name, url));
    EXPECT_EQ(url, server_.url("/named/") + hex);
    // The signal carries the uid that asked and the path of the stored file. Once it has been
    // seen, the same lookup must succeed from the cache, where the file is named by the hex digits
    // without an extension.
    ASSERT_TRUE(recorder_.waitFor("UserAvatarUpdated", 1));
    const auto calls = recorder_.calls<AvatarSig>("UserAvatarUpdated");
    EXPECT_EQ(std::get<0>(calls[0]), 8u);
    EXPECT_EQ(narrow(std::get<1>(calls[0])), cacheFolder() + hex);
    EXPECT_TRUE(manager().getUserAvatarPath(8, name, path));
    EXPECT_EQ(narrow(path), cacheFolder() + hex);
}

TEST_F(AvatarManagerTest, ChannelsWithoutAPictureGetTheChannelIcon) {
    const std::string name = newStyleName(6);
    const std::string hex = ZefCore::AvatarName::hexName(name);
    // The fixture is set offline and no reply is registered for this picture, so the later success
    // can only come from the file written by hand.
    setConnected(false);
    const std::wstring icon = manager().getDefaultChannelIconPath();
    std::wstring path;
    // An empty name gives false for a channel, whereas getUserAvatarPath answers true for an empty
    // name.
    EXPECT_FALSE(manager().getChannelIconPath(70, "", path)) << "no avatar name";
    EXPECT_EQ(path, icon);
    EXPECT_FALSE(manager().getChannelIconPath(70, name, path)) << "picture missing";
    EXPECT_EQ(path, icon);
    writeFile(cacheFolder() + hex, ImageSamples::png(4, 4));
    EXPECT_TRUE(manager().getChannelIconPath(70, name, path));
    EXPECT_EQ(narrow(path), cacheFolder() + hex);
}

TEST_F(AvatarManagerTest, DownloadAvatarFetchesForTheGivenKind) {
    const std::string hex = "ABCDEF0123";
    HttpTestServer::Response picture;
    picture.body = ImageSamples::gif("GIF89a", 3, 3);
    server_.setResponse("/named/" + hex, picture);
    std::wstring path = wide(cacheFolder() + hex);
    // Kind 2 makes the result arrive as GroupAvatarUpdated, with the id passed here, 77, as its
    // first value.
    manager().downloadAvatar(2, 77, hex, path);
    ASSERT_TRUE(recorder_.waitFor("GroupAvatarUpdated", 1));
    EXPECT_EQ(std::get<0>(recorder_.calls<AvatarSig>("GroupAvatarUpdated")[0]), 77u);
    EXPECT_TRUE(isRegularFile(cacheFolder() + hex));
}

TEST_F(AvatarManagerTest, UninitializeStopsFetchingByIdButKeepsAnswering) {
    manager().uninitialize();
    std::wstring path;
    // Id 300 is not in the cache and can no longer be fetched, so the default comes back with
    // false. Id 301, written after uninitialize, is still found on disk.
    EXPECT_FALSE(manager().getUserAvatarPathById(5, 300, path));
    EXPECT_EQ(path, defaultPath());
    writeFile(cacheFolder() + "301.jpg", ImageSamples::jpeg(4, 4));
    EXPECT_TRUE(manager().getUserAvatarPathById(5, 301, path));
    EXPECT_EQ(narrow(path), cacheFolder() + "301.jpg");
    // Without draining first, a fetch that was merely queued would go unnoticed by the request
    // check.
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_TRUE(server_.requests().empty());
}

// --- Recommended avatar catalogue --------------------------------------------------------------

const char* const kCatalogue = R"(<?xml version="1.0" encoding="utf-8"?>
<datafile>
  <category id="c1" txt="k1"><avatar id="a1"/><avatar id="a2"/><other id="x"/></category>
  <category id="c2" txt="k2"/>
  <category id="c3" txt="k3"><avatar/></category>
  <translation>
    <language name="en"><string k="k1" v="Animals"/><string k="k2" v="Games"/></language>
    <language name="de"><string k="k1" v="Tiere"/><string k="k2" v="Spiele"/></language>
  </translation>
  <translation>
    <language name="en"><string k="k3" v="Second table"/></language>
  </translation>
</datafile>)";

// Only the first translation block counts, so "k3", which is translated in the second, stays as
// its key. An unknown language takes the first table by name: "de" sorts before "en" although it
// comes later in the document, hence "Tiere" for "fr". An avatar element without an id still
// counts as one entry, and other child elements are ignored.
TEST_F(AvatarManagerTest, CatalogueReadsCategoriesInTheClientsLanguage) {
    struct Case {
        const char* what;
        std::string lang;  // "" : not configured
        std::string data;
        bool loads;
        std::string expected;
    };
    const std::string noTranslation = R"(<datafile><category id="c1" txt="k1"><avatar id="a1"/></category></datafile>)";
    const std::vector<Case> cases{
        {"english", "en", kCatalogue, true, "c1:Animals:2=a1,a2|c2:Games:0=|c3:k3:1="},
        {"no language set means english", "", kCatalogue, true, "c1:Animals:2=a1,a2|c2:Games:0=|c3:k3:1="},
        {"german", "de", kCatalogue, true, "c1:Tiere:2=a1,a2|c2:Spiele:0=|c3:k3:1="},
        {"no table: the first by language name", "fr", kCatalogue, true, "c1:Tiere:2=a1,a2|c2:Spiele:0=|c3:k3:1="},
        {"no translation", "en", noTranslation, true, "c1:k1:1=a1"},
        {"another root", "en", "<catalogue><category id=\"z\"/></catalogue>", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        config()->setString(Config::Ids::kLanguage, c.lang);
        ZefCore::AvatarCatalogue catalogue;
        bool loaded = false;
        // Loading runs on the logic thread while the copies are taken on the test thread, the same
        // split the manager is tested with.
        onLogicThread([&] { loaded = catalogue.load(c.data); });
        EXPECT_EQ(loaded, c.loads);
        Categories out;
        catalogue.getAvatarCategories(out);
        EXPECT_EQ(describe(out), c.expected);
    }
}

// Goes through a series of loads on one catalogue object, so each step starts from what the
// previous one left. A successful load replaces the whole content, and a failed one leaves it as
// it was.
TEST_F(AvatarManagerTest, CatalogueReloadReplacesAndAFailedOneKeeps) {
    config()->setString(Config::Ids::kLanguage, "en");
    ZefCore::AvatarCatalogue catalogue;
    const std::string full = "c1:Animals:2=a1,a2|c2:Games:0=|c3:k3:1=";
    struct Step {
        const char* what;
        std::string data;
        bool loads;
        std::string expected;
    };
    std::string enciphered;
    // The data file key is shared beyond this test, so one that is already set is used as it is.
    // Only a key set here is cleared at the end.
    const bool hadKey = CryptUtil::hasDataFileKey();
    if (!hadKey) {
        ASSERT_TRUE(CryptUtil::setDataFileKeyHex("00112233445566778899aabbccddeeff"));
    }
    ASSERT_TRUE(CryptUtil::TEACompressAndEncrypt(R"(<datafile><category id="e" txt="k1"/></datafile>)", enciphered));
    const std::vector<Step> steps{
        {"first load", kCatalogue, true, full},
        {"same again: held once", kCatalogue, true, full},
        {"two bytes", "<d", false, full},
        {"bad xml", "<datafile><category id=\"x\"></datafile>", false, full},
        {"enciphered", enciphered, true, "e:k1:0="},
        {"plain again", kCatalogue, true, full},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        // Starts as the opposite of the expected result, so a load that never ran cannot pass for
        // one that returned the right value.
        bool loaded = !step.loads;
        onLogicThread([&] { loaded = catalogue.load(step.data); });
        EXPECT_EQ(loaded, step.loads);
        Categories out;
        catalogue.getAvatarCategories(out);
        EXPECT_EQ(describe(out), step.expected);
    }
    if (!hadKey) CryptUtil::clearDataFileKey();
}

TEST_F(AvatarManagerTest, CopiesAreAppendedAndIndependent) {
    config()->setDataFile(Config::Ids::kAvatarCatalogueFile, kCatalogue);
    onLogicThread([&] { manager().loadRecommendedAvatarCategories(); });
    Categories out;
    manager().getAvatarCategories(out);
    manager().getAvatarCategories(out);
    // Two calls on the same vector give 3 + 3 entries, because the second call appends instead of
    // replacing.
    ASSERT_EQ(out.size(), 6u);
    out[0]->name = "changed";
    // The first 12 characters, "c1:Animals:2", cover the first category's id, name and count. They
    // show that renaming a returned entry did not reach the manager's own data.
    EXPECT_EQ(describe(categories()).substr(0, 12), "c1:Animals:2");
}

TEST_F(AvatarManagerTest, DataFileSignalReloadsOnTheLogicThreadOnlyForTheCatalogue) {
    config()->setDataFile(Config::Ids::kAvatarCatalogueFile, kCatalogue);
    // Emits from a short-lived thread so that the signal does not originate on the logic thread,
    // then drains that thread so a reload it queued has finished before the caller looks.
    auto emitFrom = [](unsigned fileId) {
        std::thread worker([fileId] {
            emitNamedSignal<void(unsigned int, unsigned int)>(NamedSignals::kFileDownloaded, fileId, 0u);
        });
        worker.join();
        ASSERT_TRUE(ZefTest::drainLogicThread());
    };
    // Creates the manager so that something is listening when the first signal is emitted.
    manager();
    emitFrom(104);
    EXPECT_TRUE(categories().empty());
    emitFrom(103);
    EXPECT_EQ(describe(categories()), "c1:Animals:2=a1,a2|c2:Games:0=|c3:k3:1=");
    config()->setDataFile(Config::Ids::kAvatarCatalogueFile, R"(<datafile><category id="n" txt="k"/></datafile>)");
    // The new catalogue is already in the configuration, yet file id 104 must leave the three old
    // categories in place. Only 103 triggers the reload that picks it up.
    emitFrom(104);
    EXPECT_EQ(categories().size(), 3u) << "another file changes nothing";
    emitFrom(103);
    EXPECT_EQ(describe(categories()), "n:k:0=");
}

TEST_F(AvatarManagerTest, ReadersDuringReloadsAlwaysSeeOneWholeCatalogue) {
    const std::string small = R"(<datafile><category id="s1" txt="t"/><category id="s2" txt="t"/></datafile>)";
    const std::string large =
        R"(<datafile><category id="l1" txt="t"/><category id="l2" txt="t"/><category id="l3" txt="t"/>)"
        R"(<category id="l4" txt="t"/><category id="l5" txt="t"/></datafile>)";
    // The readers call manager() concurrently, and its lazy creation has no lock, so the manager
    // must exist before they start.
    manager();
    std::atomic<bool> stop{false};
    std::atomic<unsigned> torn{0}, reads{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 4; ++t) {
        readers.emplace_back([&] {
            while (!stop) {
                Categories out;
                manager().getAvatarCategories(out);
                const std::string text = describe(out);
                // An empty list is accepted because readers may run before the first load. Other
                // than that, the text must be exactly the small or the large catalogue, and a mix
                // of the two counts as torn.
                if (!text.empty() && text != "s1:t:0=|s2:t:0=" && text != "l1:t:0=|l2:t:0=|l3:t:0=|l4:t:0=|l5:t:0=") ++torn;
                ++reads;
            }
        });
    }
    for (int round = 0; round < 40; ++round) {
        // Even rounds store the large catalogue and odd rounds the small one. The last round is
        // 39, so the small one is expected at the end.
        config()->setDataFile(Config::Ids::kAvatarCatalogueFile, round % 2 ? small : large);
        emitNamedSignal<void(unsigned int, unsigned int)>(NamedSignals::kFileDownloaded, 103u, 0u);
        ASSERT_TRUE(ZefTest::drainLogicThread());
    }
    // A torn count of zero proves nothing if the readers hardly ran, so more than 100 reads are
    // required before they are stopped.
    EXPECT_TRUE(ZefTest::eventually([&] { return reads.load() > 100; }));
    stop = true;
    for (std::thread& reader : readers) reader.join();
    EXPECT_EQ(torn.load(), 0u);
    EXPECT_EQ(describe(categories()), "s1:t:0=|s2:t:0=");
}

// --- Upload -------------------------------------------------------------------------------

class AvatarUploadTest : public AvatarManagerTest {
protected:
    // The picture and the thumbnail differ in size, so their bytes can be told apart in the
    // request. The own record must exist because an own upload reports failure without one.
    AvatarUploadTest() {
        picture_ = host_.dataDir() + "/picture.jpg";
        thumbnail_ = host_.dataDir() + "/thumb.jpg";
        writeFile(picture_, ImageSamples::jpeg(64, 64));
        writeFile(thumbnail_, ImageSamples::jpeg(16, 16));
        auto record = boost::make_shared<Data::UserInfo>();
        record->avatarName = "old";
        myInfo().myRecord = record;
    }
    ZefTest::MyInfoManagerFake& myInfo() { return *myInfos_.at(0); }
    // Builds the JSON reply of a successful upload. A delay keeps the transfer open long enough
    // for a test to act while it is in flight.
    static HttpTestServer::Response fileIdReply(const std::string& fileId, std::chrono::milliseconds delay = 0ms) {
        HttpTestServer::Response response;
        response.body = "{\"fileid\": \"" + fileId + "\"}";
        response.contentType = "application/json";
        response.delay = delay;
        return response;
    }
    // Kind 1 uploads the user's own avatar and kind 2 a group's. The kind decides which result
    // signal can fire and whether the own record may change.
    void upload(unsigned kind, uint64_t id = 9) { manager().uploadAvatar(kind, id, wide(picture_), wide(thumbnail_)); }

    std::string picture_;
    std::string thumbnail_;
};

TEST_F(AvatarUploadTest, OwnAvatarBecomesTheReturnedFileId) {
    // The bytes run from 0xE0 to 0xEF, all above 0x7F, so a sign error in turning the returned hex
    // digits back into raw bytes would show.
    const std::string name = nameOf([](size_t i) { return 0xE0 + i % 16; });
    server_.setResponse("/upload", fileIdReply(ZefCore::AvatarName::hexName(name)));
    upload(1);
    ASSERT_TRUE(recorder_.waitFor("MyAvatarUploadResult", 1));
    EXPECT_TRUE(std::get<0>(recorder_.calls<ResultSig>("MyAvatarUploadResult")[0]));
    // Read without a further wait, so the record has to be updated before the success signal goes
    // out.
    const auto updated = myInfo().updatedRecords();
    ASSERT_EQ(updated.size(), 1u);
    EXPECT_EQ(updated[0]->avatarName, name);
    ASSERT_EQ(server_.requests().size(), 1u);
    const HttpTestServer::Request request = server_.requests()[0];
    const auto parts = ZefTest::splitMultipart(request.header("Content-Type"), request.body);
    // The part pointer is null when the part is absent, so this has to be fatal before the next
    // line follows it.
    ASSERT_NE(ZefTest::findPart(parts, "image"), nullptr);
    EXPECT_EQ(ZefTest::findPart(parts, "image")->data, ImageSamples::jpeg(64, 64));
    ASSERT_NE(ZefTest::findPart(parts, "thumbnail"), nullptr);
    EXPECT_EQ(recorder_.count("MyGroupAvatarUploadResult"), 0u);
}

TEST_F(AvatarUploadTest, OwnAvatarFailuresReportFalseAndChangeNothing) {
    const std::string hex64 = ZefCore::AvatarName::hexName(newStyleName(1));
    struct Case {
        const char* what;
        HttpTestServer::Response response;
    };
    HttpTestServer::Response serverError;
    serverError.status = 500;
    // A file id must be exactly 64 hex digits. The first two cases miss the length by one on
    // either side, and the third has the right length, 62 + 2, but contains a "G".
    const std::vector<Case> cases{
        {"63 digits", fileIdReply(hex64.substr(0, 63))},
        {"65 digits", fileIdReply(hex64 + "A")},
        {"not hex", fileIdReply(hex64.substr(0, 62) + "G0")},
        {"server error", serverError},
    };
    size_t results = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        server_.setResponse("/upload", c.response);
        upload(1);
        // The recorder is not cleared between cases, so each pass waits for a total one higher
        // than the last and then reads the newest call.
        ASSERT_TRUE(recorder_.waitFor("MyAvatarUploadResult", ++results));
        EXPECT_FALSE(std::get<0>(recorder_.calls<ResultSig>("MyAvatarUploadResult").back()));
        EXPECT_EQ(readFile(picture_), ImageSamples::jpeg(64, 64)) << "the picture stays";
    }
    EXPECT_TRUE(myInfo().updatedRecords().empty());
}

TEST_F(AvatarUploadTest, FailuresBeforeAnyTransferStillReport) {
    // The server would answer with a valid file id, so the failures below come from the client
    // side.
    server_.setResponse("/upload", fileIdReply(ZefCore::AvatarName::hexName(newStyleName(2))));
    // No picture.
    manager().uploadAvatar(1, 9, wide(host_.dataDir() + "/missing.jpg"), L"");
    ASSERT_TRUE(recorder_.waitFor("MyAvatarUploadResult", 1));
    manager().uploadAvatar(2, 9, wide(host_.dataDir() + "/missing.jpg"), L"");
    ASSERT_TRUE(recorder_.waitFor("MyGroupAvatarUploadResult", 1));
    // Not a picture: the library refuses to start.
    writeFile(host_.dataDir() + "/text.jpg", "hello");
    manager().uploadAvatar(1, 9, wide(host_.dataDir() + "/text.jpg"), L"");
    ASSERT_TRUE(recorder_.waitFor("MyAvatarUploadResult", 2));
    // No own record when the upload ends.
    myInfo().myRecord.reset();
    // This upload does reach the server and gets a good reply, but there is no record to put the
    // name in. It accounts for the single request counted below.
    upload(1);
    ASSERT_TRUE(recorder_.waitFor("MyAvatarUploadResult", 3));
    for (const auto& call : recorder_.calls<ResultSig>("MyAvatarUploadResult")) EXPECT_FALSE(std::get<0>(call));
    EXPECT_FALSE(std::get<0>(recorder_.calls<ResultSig>("MyGroupAvatarUploadResult")[0]));
    EXPECT_EQ(server_.requests().size(), 1u);
    EXPECT_TRUE(myInfo().updatedRecords().empty());
    EXPECT_EQ(readFile(host_.dataDir() + "/text.jpg"), "hello");
}

// The upload carries the session token: it goes only where the network cannot read it, and an
// uploader is released, with its copy of the token, as soon as its upload has finished.
TEST_F(AvatarUploadTest, TheTokenTravelsOnlySafelyAndGoesWithTheFinishedUploader) {
    const std::string name = newStyleName(5);
    server_.setResponse("/upload", fileIdReply(ZefCore::AvatarName::hexName(name)));
    struct Case {
        std::string server;
        bool sent;
    };
    // The host decides, and the whole of it is compared: a name that merely begins with the
    // loopback digits is refused, and so is a private network address even with the test server's
    // own port. Only the loopback address and localhost are sent to.
    const std::vector<Case> cases{
        {"http://uploads.example.net/upload", false},
        {"http://10.0.0.7:" + std::to_string(server_.port()) + "/upload", false},
        {"http://127.0.0.1.example.net/upload", false},
        {server_.url("/upload"), true},
        {"http://localhost:" + std::to_string(server_.port()) + "/upload", true},
    };
    size_t results = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.server);
        config()->setString(Config::Ids::kAvatarUploadServer, c.server);
        journal_.clear();
        log_.clear();
        auto uploadHeld = std::make_unique<ZefCore::AvatarUploadManager>();
        // This local name hides the fixture's upload() helper. Using the upload manager directly
        // lets the test ask it how many uploaders it still holds.
        ZefCore::AvatarUploadManager& upload = *uploadHeld;
        // The server's request list grows over the cases, so each case compares against the count
        // taken just before its upload.
        const size_t requests = server_.requests().size();
        upload.uploadAvatar(1, 9, wide(picture_), wide(thumbnail_));
        // A refused upload must still signal false, otherwise this wait would run out for the
        // cases that send nothing.
        ASSERT_TRUE(recorder_.waitFor("MyAvatarUploadResult", ++results));
        EXPECT_EQ(std::get<0>(recorder_.calls<ResultSig>("MyAvatarUploadResult").back()), c.sent);
        EXPECT_EQ(server_.requests().size(), requests + (c.sent ? 1 : 0));
        EXPECT_EQ(log_.contains("upload_refused|kind=1, reason=insecure_server"), !c.sent);
        const auto entries = journal_.entries();
        EXPECT_EQ(std::count(entries.begin(), entries.end(), "FileTransHelper.copyUser"), c.sent ? 1 : 0)
            << "a refused upload does not even copy the token";
        EXPECT_EQ(upload.pendingCount(), 0u) << "nothing held once the upload has ended";
    }
}

TEST_F(AvatarUploadTest, AskedOnTheLogicThreadTheTokenIsTakenElsewhere) {
    const std::string name = newStyleName(6);
    server_.setResponse("/upload", fileIdReply(ZefCore::AvatarName::hexName(name)));
    // The helper returns once the upload call has returned on the logic thread. The transfer and
    // the copying of the user data may go on after that.
    onLogicThread([this] { upload(1); });
    ASSERT_TRUE(recorder_.waitFor("MyAvatarUploadResult", 1));
    EXPECT_TRUE(std::get<0>(recorder_.calls<ResultSig>("MyAvatarUploadResult")[0]));
    const auto elsewhere = journal_.offLogicThread();
    EXPECT_NE(std::find(elsewhere.begin(), elsewhere.end(), "FileTransHelper.copyUser"), elsewhere.end())
        << "the logic thread never waits for the session token";
}

TEST_F(AvatarUploadTest, GroupUploadReportsOnlyFailure) {
    HttpTestServer::Response serverError;
    serverError.status = 503;
    server_.setResponse("/upload", serverError);
    upload(2);
    ASSERT_TRUE(recorder_.waitFor("MyGroupAvatarUploadResult", 1));
    EXPECT_FALSE(std::get<0>(recorder_.calls<ResultSig>("MyGroupAvatarUploadResult")[0]));
    EXPECT_EQ(readFile(picture_), ImageSamples::jpeg(64, 64));

    server_.setResponse("/upload", fileIdReply(ZefCore::AvatarName::hexName(newStyleName(3))));
    upload(2);
    // A successful group upload raises no signal, so the log line is what tells the test that it
    // has ended. The signal count must then still be 1, from the earlier failure.
    ASSERT_TRUE(ZefTest::eventually([&] { return log_.contains("upload_finished|kind=2"); }));
    EXPECT_EQ(recorder_.count("MyGroupAvatarUploadResult"), 1u);
    EXPECT_EQ(recorder_.count("MyAvatarUploadResult"), 0u);
    EXPECT_TRUE(myInfo().updatedRecords().empty());
}

TEST_F(AvatarUploadTest, AGroupUploadEndingLaterNeverBecomesTheOwnAvatar) {
    const std::string groupName = newStyleName(40);
    const std::string ownName = newStyleName(41);
    server_.setResponse("/upload", fileIdReply(ZefCore::AvatarName::hexName(groupName), kInFlight));
    upload(2, 500);
    // The group request must have arrived before the reply is changed, or it would be answered
    // with the own avatar's file id and without the delay.
    ASSERT_TRUE(server_.waitForRequests(1, 10s));
    // The group's reply is still on its way while the own upload starts.
    server_.setResponse("/upload", fileIdReply(ZefCore::AvatarName::hexName(ownName)));
    upload(1);
    ASSERT_TRUE(recorder_.waitFor("MyAvatarUploadResult", 1));
    // The own upload has finished by now, so the group's delayed reply arrives when a shared
    // "current upload" state would already belong to the other kind. The group's file id must not
    // end up in the own record.
    ASSERT_TRUE(ZefTest::eventually([&] { return log_.contains("upload_finished|kind=2"); }));
    const auto updated = myInfo().updatedRecords();
    ASSERT_EQ(updated.size(), 1u);
    EXPECT_EQ(updated[0]->avatarName, ownName);
    EXPECT_EQ(recorder_.count("MyGroupAvatarUploadResult"), 0u);
}

TEST_F(AvatarUploadTest, DestroyedWithAnUploadInFlightAndAReloadQueuedRunsNothingAfterwards) {
    config()->setDataFile(Config::Ids::kAvatarCatalogueFile, kCatalogue);
    server_.setResponse("/upload", fileIdReply(ZefCore::AvatarName::hexName(newStyleName(50)), kInFlight));
    upload(1);
    ASSERT_TRUE(server_.waitForRequests(1, 10s));
    {
        // Occupies the logic thread so that the reload stays queued while the manager is
        // destroyed. The destructor therefore has to finish without waiting for that thread.
        // waitStarted matters because until the blocker is running, the reload could slip in ahead
        // of it.
        ZefTest::ThreadBlocker blocker(ZefTaskManager::TaskPool::getInstance(), ZEF_THREADNAME_COMMON_LOGIC);
        ASSERT_TRUE(blocker.waitStarted());
        std::thread worker(
            [] { emitNamedSignal<void(unsigned int, unsigned int)>(NamedSignals::kFileDownloaded, 103u, 0u); });
        worker.join();
        manager_.reset();
    }
    // The blocker is gone, so a reload that survived the manager would run now, before the checks
    // at the end.
    ASSERT_TRUE(ZefTest::drainLogicThread());
    // A transfer of our own with the same delay, started afterwards, ends after the upload would have.
    HttpTestServer::Response picture;
    picture.body = ImageSamples::jpeg(4, 4);
    picture.delay = kInFlight;
    server_.setResponse("/named/PROBE", picture);
    auto done = std::make_shared<ZefTest::Event>();
    ImageDownloader probe(FileSender::UserInfo{}, server_.url("/named/"));
    probe.setFileid("PROBE");
    probe.setFilePath(wide(host_.dataDir() + "/probe.jpg"));
    // Finish and error both set the event, since the probe only measures time and its outcome does
    // not matter. The event is captured by shared pointer so that it stays valid for whichever
    // callback runs.
    probe.setOnFinishCallback([done](const IFileTransfer*) { done->set(); });
    probe.setOnErrorCallback([done](const IFileTransfer*) { done->set(); });
    ASSERT_TRUE(probe.start());
    ASSERT_TRUE(done->wait());
    // By now both the upload's reply and the queued reload have had their chance to run, so the
    // absence of results means they were dropped and are not just late.
    EXPECT_EQ(recorder_.count("MyAvatarUploadResult"), 0u);
    EXPECT_TRUE(myInfo().updatedRecords().empty());
    EXPECT_FALSE(log_.contains("xml_data_file"));
}

}  // namespace
