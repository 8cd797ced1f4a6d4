/*
 * Tests two avatar managers against a local HTTP server: one finds pictures by a 32-byte name, the
 * other by user and avatar id. A look-up answers at once with a path and a flag; a missing picture
 * is downloaded, and the end of the transfer is handled on the logic thread, which announces the
 * file by signal. The tests therefore look up, wait for a signal or a log line, and drain the
 * logic thread before counting. Where order matters, they hold the logic thread with a
 * ThreadBlocker or hold back the server's replies.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "Manager/media/AvatarIdUtil.h"
#include "Manager/media/AvatarName.h"
#include "Manager/media/NewAvatarManager.h"
#include "Manager/media/OldAvatarManager.h"
#include "host/basekit/Clock.h"
#include "host/filetransfer/ImageDownloader.h"
#include "tests/Manager/media/AvatarTestSupport.h"
#include "tests/support/EventRecorder.h"
#include "tests/support/LogCapture.h"

namespace {

using namespace AvatarTest;
using namespace std::chrono_literals;
using ZefCore::AvatarIdUtil;
using ZefCore::NewAvatarManager;
using ZefCore::OldAvatarManager;
using ZefTest::HttpTestServer;

// A body that both managers accept as a picture. The delay leaves time for further look-ups to
// join the transfer.
HttpTestServer::Response jpegReply(std::chrono::milliseconds delay = 0ms) {
    HttpTestServer::Response response;
    response.body = ImageSamples::jpeg(40, 40);
    response.delay = delay;
    return response;
}

// Takes a status and a body, so it serves for refusals as well as for a 200 whose body is no
// picture.
HttpTestServer::Response reply(unsigned status, std::string body) {
    HttpTestServer::Response response;
    response.status = status;
    response.body = std::move(body);
    return response;
}

// Managers live on the heap in these tests: ThreadSanitizer keeps a stack mutex's lock order
// beyond its life and would tie it to an unrelated mutex at the same address in a later test.

// --- Names, files and addresses ---------------------------------------------------------------

class AvatarNamingTest : public AvatarFixture {};

TEST_F(AvatarNamingTest, NameLayoutAndHexText) {
    // Byte i has the value i, so the expected text shows two upper-case digits for each byte, in
    // order and with leading zeros kept.
    const std::string counting = nameOf([](size_t i) { return i; });
    EXPECT_EQ(ZefCore::AvatarName::hexName(counting),
              "000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
    EXPECT_FALSE(ZefCore::AvatarName::isOldStyle(counting));

    // An avatar name is 32 bytes long, zero bytes included. The old style carries the user id in
    // bytes 0 to 7 and the avatar id in bytes 8 to 11, with zeros after them; a single nonzero
    // byte at the very end already makes a name new-style.
    struct Case {
        std::string name;
        bool avatarName, oldStyle;
        uint64_t uid;
        uint32_t avatarId;
    };
    std::string withIds(32, '\0');
    // Most significant byte first: 07 5B CD 15 is 123456789, and 80 00 01 2C is 0x8000012C.
    const unsigned char head[12] = {0, 0, 0, 0, 0x07, 0x5B, 0xCD, 0x15, 0x80, 0, 0x01, 0x2C};
    for (size_t i = 0; i < 12; ++i) withIds[i] = static_cast<char>(head[i]);
    std::string lastByte(32, '\0');
    lastByte[31] = 1;
    const std::vector<Case> cases{
        {std::string(32, '\0'), true, true, 0, 0},
        {withIds, true, true, 123456789, 0x8000012C},
        {lastByte, true, false, 0, 0},
        {std::string(31, '\0'), false, false, 0, 0},
        {std::string(33, '\0'), false, false, 0, 0},
        {"", false, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(ZefCore::AvatarName::hexName(c.name));
        EXPECT_EQ(ZefCore::AvatarName::isAvatarName(c.name), c.avatarName);
        EXPECT_EQ(ZefCore::AvatarName::isOldStyle(c.name), c.oldStyle);
        // The ids are read from old-style names alone; the zeros in the other rows are not
        // checked.
        if (c.oldStyle) {
            EXPECT_EQ(ZefCore::AvatarName::embeddedUid(c.name), c.uid);
            EXPECT_EQ(ZefCore::AvatarName::embeddedAvatarId(c.name), c.avatarId);
        }
    }
}

TEST_F(AvatarNamingTest, LocalFilesAndAddressesById) {
    ZefTest::TempDir app;
    fshelper::PathHelper::setAppFolder(app.path());
    config()->setIntList(Config::Ids::kPackedAvatarIds, {77, 78});
    const std::string cache = cacheFolder();
    // back() on an empty string is undefined, so an empty folder ends the test here.
    ASSERT_FALSE(cache.empty());
    EXPECT_EQ(cache.back(), '/');
    EXPECT_TRUE(boost::filesystem::is_directory(cache)) << "the cache folder is made on demand";

    struct Case {
        uint32_t avatarId;
        uint64_t uid;
        // Both are worked out from the same ids but apart from each other. Packed id 77 has its
        // file in the app folder and still has a shared address, and 0x0100012C is stored under
        // its whole value, 16777516, while its address uses 0x0100012C & 0xFFFFFF = 300.
        std::string local, url;
    };
    const std::string users = server_.url("/users/");
    // An id with the top bit set is a user's own picture and has the user id in its file name;
    // without that bit the user id plays no part. The folders of an own picture come from the user
    // id: while it is 1000 or more, its remainder by 1000 is one level and it is then divided by
    // 1000. So 123456789 gives 789, 123456 gives 456, and 123 ends it. 1005 gives 5, without
    // padding, and 999 gives no level.
    const std::vector<Case> cases{
        {300, 5, cache + "300.jpg", server_.url("/shared/") + "path/300.jpg"},
        {0x8000012C, 123456789, cache + "123456789.2147483948.jpg", users + "789/456/123456789.2147483948.jpg"},
        {0x8000012C, 999, cache + "999.2147483948.jpg", users + "999.2147483948.jpg"},
        {0x8000012C, 1005, cache + "1005.2147483948.jpg", users + "5/1005.2147483948.jpg"},
        {0x8100012C, 1000000, cache + "1000000.2164261164.jpg", users + "0/0/1000000.2164261164.jpg"},
        // The shared address takes the low 24 bits only.
        {0x0100012C, 5, cache + "16777516.jpg", server_.url("/shared/") + "path/300.jpg"},
        {77, 5, app.path() + "/res/avatar/packed/77.jpg", server_.url("/shared/") + "path/77.jpg"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.avatarId) + "/" + std::to_string(c.uid));
        EXPECT_EQ(narrow(AvatarIdUtil::getLocalPath(c.avatarId, c.uid)), c.local);
        EXPECT_EQ(narrow(AvatarIdUtil::getDownloadUrl(c.avatarId, c.uid)), c.url);
    }
    // 2147483948 is 0x8000012C in decimal, the form used in file names.
    EXPECT_EQ(narrow(AvatarIdUtil::getFileName(2147483948u, 123456789)), "123456789.2147483948.jpg");
    EXPECT_EQ(narrow(ZefFile::ZefPathHelper::getDefaultUserAvatar()), app.path() + "/res/avatar/default.png");
    // The app folder is set through a static call and would outlast the local TempDir, so it is
    // put back to an empty path.
    fshelper::PathHelper::setAppFolder(boost::filesystem::path());
}

TEST_F(AvatarNamingTest, TheCacheFolderIsMadeOnceForEachDataFolder) {
    const std::string cache = cacheFolder();
    ASSERT_TRUE(boost::filesystem::is_directory(cache));
    // The whole mode is compared: full rights for the owner, none for group and others.
    EXPECT_EQ(boost::filesystem::status(cache).permissions(), boost::filesystem::owner_all);
    // Later look-ups do not make it again: a scrolling list would pay a mkdir per folder each time.
    boost::filesystem::remove_all(cache);
    // The path comes back although the folder is gone, so getting a path is no proof that the
    // folder exists.
    EXPECT_EQ(cacheFolder(), cache);
    EXPECT_FALSE(boost::filesystem::exists(cache));
    // The host setting its data folder anew has it made again.
    fshelper::PathHelper::setProgramDataFolder(fshelper::PathHelper::getProgramDataFolder());
    // The same folder was set again, so it is the setting call that counts and not a changed path.
    EXPECT_EQ(cacheFolder(), cache);
    EXPECT_TRUE(boost::filesystem::is_directory(cache));
}

TEST_F(AvatarNamingTest, PackedSetIsReadOnceItHoldsSomething) {
    // An empty answer is not kept, so the list may arrive after the first question. Once the set
    // holds an id it stays as it is: after the change to 78, 77 is still packed and 78 is not.
    EXPECT_FALSE(AvatarIdUtil::isPackedAvatar(77)) << "nothing configured";
    config()->setIntList(Config::Ids::kPackedAvatarIds, {77});
    EXPECT_TRUE(AvatarIdUtil::isPackedAvatar(77)) << "an absent list is asked for again";
    config()->setIntList(Config::Ids::kPackedAvatarIds, {78});
    EXPECT_TRUE(AvatarIdUtil::isPackedAvatar(77)) << "a filled set is kept";
    EXPECT_FALSE(AvatarIdUtil::isPackedAvatar(78));
}

TEST_F(AvatarNamingTest, AddressOfANameIsTheBaseFollowedByItsHexText) {
    config()->setString(Config::Ids::kNamedAvatarUrlBase, "https://img.example.net/avatar/");
    auto namesHeld = std::make_unique<NewAvatarManager>();
    NewAvatarManager& names = *namesHeld;
    const std::string counting = nameOf([](size_t i) { return i; });
    std::string url;
    // User id 5 does not show in the address: a picture is found by its name alone.
    EXPECT_TRUE(names.getAvatarUrl(5, counting, url));
    EXPECT_EQ(url, "https://img.example.net/avatar/000102030405060708090A0B0C0D0E0F101112131415161718191A1B1C1D1E1F");
    // The local file is the hex text as it stands, without an extension.
    EXPECT_EQ(narrow(NewAvatarManager::localPathOf("ABC")), cacheFolder() + "ABC");
}

// --- By avatar name -------------------------------------------------------------------------

class NewAvatarManagerTest : public AvatarFixture {
protected:
    // User pictures are not fetched while offline, so the tests start connected, and the one about
    // being offline turns this off again.
    NewAvatarManagerTest() { setConnected(true); }
    ZefTest::LogCapture log_;
    // The last element of this server path is also the name of the cached file.
    std::string hexPath(const std::string& name) { return "/named/" + ZefCore::AvatarName::hexName(name); }
};

TEST_F(NewAvatarManagerTest, TwoLookUpsOfAMissingPictureFetchItOnce) {
    const std::string name = newStyleName(1);
    server_.setResponse(hexPath(name), jpegReply(50ms));
    auto namesHeld = std::make_unique<NewAvatarManager>();
    NewAvatarManager& names = *namesHeld;
    std::wstring first, second;
    {
        // Both look-ups reach the logic thread before anything can end.
        ZefTest::ThreadBlocker blocker(ZefTaskManager::TaskPool::getInstance(), ZEF_THREADNAME_COMMON_LOGIC);
        // Without this wait the logic thread might not be held yet, and the first look-up could be
        // dealt with before the second is made. The thread is let go at the end of the scope.
        ASSERT_TRUE(blocker.waitStarted());
        EXPECT_FALSE(names.getUserAvatarPath(7, name, first));
        EXPECT_FALSE(names.getUserAvatarPath(7, name, second));
    }
    EXPECT_EQ(first, second);
    EXPECT_EQ(narrow(first), cacheFolder() + ZefCore::AvatarName::hexName(name));
    ASSERT_TRUE(recorder_.waitFor("UserAvatarUpdated", 1));
    // waitFor() returns once one announcement is there. Draining gives a second one, if there were
    // one, the chance to be recorded before the count is checked.
    ASSERT_TRUE(ZefTest::drainLogicThread());
    const auto calls = recorder_.calls<AvatarSig>("UserAvatarUpdated");
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(std::get<0>(calls[0]), 7u);
    EXPECT_EQ(std::get<1>(calls[0]), first);
    EXPECT_EQ(requestsFor(hexPath(name)), 1u);
    EXPECT_EQ(readFile(narrow(first)), ImageSamples::jpeg(40, 40));
    // Started on the logic thread, which never waits for a token: the download sends none.
    const auto entries = journal_.entries();
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "FileTransHelper.copyUserWithoutToken"), 1);
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "FileTransHelper.copyUser"), 0);

    std::wstring again;
    // User 8 has not asked before. Files are cached by name, so the download made for user 7
    // serves here too.
    EXPECT_TRUE(names.getUserAvatarPath(8, name, again)) << "the file is there now";
    EXPECT_EQ(again, first);
}

TEST_F(NewAvatarManagerTest, UsersHearBeforeGroupsWaitingForTheSameFile) {
    const std::string name = newStyleName(2);
    server_.setResponse(hexPath(name), jpegReply(20ms));
    auto namesHeld = std::make_unique<NewAvatarManager>();
    NewAvatarManager& names = *namesHeld;
    std::wstring path;
    {
        ZefTest::ThreadBlocker blocker(ZefTaskManager::TaskPool::getInstance(), ZEF_THREADNAME_COMMON_LOGIC);
        ASSERT_TRUE(blocker.waitStarted());
        // The asking order is the exact reverse of the announcing order expected below: group 900,
        // user 31, user 30.
        EXPECT_FALSE(names.getGroupAvatarPath(900, name, path));
        EXPECT_FALSE(names.getUserAvatarPath(31, name, path));
        EXPECT_FALSE(names.getUserAvatarPath(30, name, path));
    }
    // The group's signal is expected last, so both user signals should be on record once it is
    // heard.
    ASSERT_TRUE(recorder_.waitFor("GroupAvatarUpdated", 1));
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_EQ(recorder_.sequence(),
              (std::vector<std::string>{"UserAvatarUpdated", "UserAvatarUpdated", "GroupAvatarUpdated"}));
    const auto users = recorder_.calls<AvatarSig>("UserAvatarUpdated");
    EXPECT_EQ(std::get<0>(users[0]), 30u) << "ascending user ids";
    EXPECT_EQ(std::get<0>(users[1]), 31u);
    EXPECT_EQ(std::get<0>(recorder_.calls<AvatarSig>("GroupAvatarUpdated")[0]), 900u);
    EXPECT_EQ(requestsFor(hexPath(name)), 1u);
}

TEST_F(NewAvatarManagerTest, OfflineOnlyGroupPicturesAreFetched) {
    setConnected(false);
    const std::string userName = newStyleName(3);
    const std::string groupName = newStyleName(4);
    server_.setResponse(hexPath(userName), jpegReply());
    server_.setResponse(hexPath(groupName), jpegReply());
    auto namesHeld = std::make_unique<NewAvatarManager>();
    NewAvatarManager& names = *namesHeld;
    std::wstring path;
    // The user's look-up comes first: had it started a transfer, that request would come first.
    EXPECT_FALSE(names.getUserAvatarPath(5, userName, path));
    // The user's look-up answered false, just as it does when a fetch is under way; here the
    // server's request list tells the two apart.
    EXPECT_FALSE(names.getGroupAvatarPath(6, groupName, path));
    ASSERT_TRUE(recorder_.waitFor("GroupAvatarUpdated", 1));
    ASSERT_EQ(server_.requests().size(), 1u);
    EXPECT_EQ(server_.requests()[0].path, hexPath(groupName));
    EXPECT_EQ(recorder_.count("UserAvatarUpdated"), 0u);
}

TEST_F(NewAvatarManagerTest, FailedFetchLeavesNothingAndIsTriedAgain) {
    struct Case {
        const char* what;
        HttpTestServer::Response response;
    };
    const std::vector<Case> cases{
        {"404", reply(404, "gone")},
        {"text body", reply(200, "<html>not a picture</html>")},
    };
    unsigned seed = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new name for each case keeps its request count apart from the other case's.
        const std::string name = newStyleName(seed++);
        server_.setResponse(hexPath(name), c.response);
        auto namesHeld = std::make_unique<NewAvatarManager>();
        NewAvatarManager& names = *namesHeld;
        std::wstring path;
        EXPECT_FALSE(names.getUserAvatarPath(5, name, path));
        // Each look-up while the first transfer is still recorded only joins it; once its
        // failure is handled, the next one asks the server again.
        EXPECT_TRUE(ZefTest::eventually([&] {
            // The condition itself makes the look-ups, so it is the polling that brings about the
            // second request. A local path is used to keep the first one for the check below.
            std::wstring p;
            names.getUserAvatarPath(5, name, p);
            ZefTest::drainLogicThread();
            return requestsFor(hexPath(name)) >= 2;
        }));
        // Polled as well, because the repeated transfer may still be under way when its request
        // has been counted.
        EXPECT_TRUE(ZefTest::eventually([&] { return listDir(cacheFolder()).empty(); }))
            << "no file and no temporary file";
        EXPECT_FALSE(isRegularFile(narrow(path)));
    }
    // A failed fetch by name is not announced, so a caller waiting for the signal hears nothing.
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_EQ(recorder_.count("UserAvatarUpdated"), 0u);
}

TEST_F(NewAvatarManagerTest, StartRefusesPathsOutsideTheCacheAndOddFileIds) {
    ZefTest::LogCapture& log = log_;
    const std::string cache = cacheFolder();
    const std::string sentinel = host_.dataDir() + "/outside.jpg";
    // The first case aims at this file; its text shows afterwards that nothing wrote over it.
    writeFile(sentinel, "keep me");
    boost::filesystem::create_directory(cache + "sub");
    // The server would answer these requests, so an empty request list means that nothing was
    // asked for, not that asking failed.
    server_.setResponse("/named/outside.jpg", jpegReply());
    const std::string goodId = "00FF";
    server_.setResponse("/named/" + goodId, jpegReply());
    struct Case {
        std::string fileId;
        std::string path;
    };
    // Path and id are checked separately: the first seven rows pair a good id with a bad path, the
    // last four a plain path with a bad id. A slash or a question mark would change the meaning of
    // the address, and 129 characters are too many.
    const std::vector<Case> cases{
        {goodId, sentinel},                              // outside the folder
        {goodId, cache + "../../../../outside.jpg"},      // climbs out
        {goodId, cache + ".."},
        {goodId, cache + "sub"},                         // names a folder
        {goodId, cache},                                 // the folder itself
        {goodId, cache + "sub/x.jpg"},                   // not directly inside
        {goodId, "outside.jpg"},                         // relative
        {"a/b", cache + "ab"},
        {"x?y", cache + "xy"},
        {"", cache + "empty"},
        {std::string(129, 'A'), cache + "long"},
    };
    auto namesHeld = std::make_unique<NewAvatarManager>();
    NewAvatarManager& names = *namesHeld;
    // Calling start() directly brings in paths and ids that a look-up would not form, since a
    // look-up takes both from the hex text of the name.
    for (const Case& c : cases) names.start(1, 5, c.fileId, wide(c.path));
    ASSERT_TRUE(ZefTest::drainLogicThread());
    size_t refused = 0;
    for (const auto& line : log.lines()) {
        // The bool is added as 0 or 1. Tag, level and the opening of the message must all match,
        // so other log lines do not count towards the one refusal expected per case.
        refused += line.tag == "ZefAvatar" && line.level == 2 && line.message.find("download_refused") == 0;
    }
    EXPECT_EQ(refused, cases.size());
    EXPECT_TRUE(server_.requests().empty());
    EXPECT_EQ(readFile(sentinel), "keep me");
    EXPECT_TRUE(boost::filesystem::is_directory(cache + "sub"));

    // The same id and a plain name in the folder go through.
    names.start(1, 5, goodId, wide(cache + "plain"));
    ASSERT_TRUE(recorder_.waitFor("UserAvatarUpdated", 1));
    EXPECT_TRUE(isRegularFile(cache + "plain"));
}

TEST_F(NewAvatarManagerTest, DestroyedMidTransferHandlesNothingMore) {
    std::vector<std::string> names;
    for (unsigned i = 0; i < 3; ++i) {
        names.push_back(newStyleName(20 + i));
        server_.setResponse(hexPath(names.back()), jpegReply(kInFlight));
    }
    {
        auto cacheHeld = std::make_unique<NewAvatarManager>();
        NewAvatarManager& cache = *cacheHeld;
        std::wstring path;
        for (size_t i = 0; i < names.size(); ++i) cache.getGroupAvatarPath(100 + i, names[i], path);
        // The server has seen all three requests before the scope ends, so the manager is
        // destroyed while the replies are still outstanding.
        ASSERT_TRUE(server_.waitForRequests(names.size(), 10s));
    }
    // A transfer of our own with the same delay, started afterwards, ends after theirs would have.
    const std::string probe = newStyleName(99);
    server_.setResponse(hexPath(probe), jpegReply(kInFlight));
    // Both callbacks hold a copy of this pointer, so the event lives for as long as either
    // callback is kept.
    auto done = std::make_shared<ZefTest::Event>();
    ImageDownloader downloader(FileSender::UserInfo{}, server_.url("/named/"));
    downloader.setFileid(ZefCore::AvatarName::hexName(probe));
    downloader.setFilePath(wide(host_.dataDir() + "/probe.jpg"));
    // Callbacks are set before start() so that a quick end is not missed. Either outcome ends the
    // wait: the probe measures time, and its result is not checked.
    downloader.setOnFinishCallback([done](const IFileTransfer*) { done->set(); });
    downloader.setOnErrorCallback([done](const IFileTransfer*) { done->set(); });
    ASSERT_TRUE(downloader.start());
    ASSERT_TRUE(done->wait());
    // The ends of transfers are handled on the logic thread, so whatever was queued there has run
    // before the count is taken.
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_EQ(recorder_.count("GroupAvatarUpdated"), 0u);
}

// --- By user and avatar id ------------------------------------------------------------------

class OldAvatarManagerTest : public AvatarFixture {
protected:
    std::string shared(uint32_t id) { return "/shared/path/" + std::to_string(id) + ".jpg"; }
    // The address path of a user's own picture, levels included.
    std::string own(uint64_t uid, uint32_t id) {
        // Responses are registered by path, so the server's root is cut from the front of the full
        // address.
        return narrow(AvatarIdUtil::getDownloadUrl(id, uid)).substr(server_.url("").size());
    }
    ZefTest::LogCapture log_;
};

TEST_F(OldAvatarManagerTest, MissingSharedPictureIsFetchedAndAnnounced) {
    server_.setResponse(shared(300), jpegReply());
    auto avatarsHeld = std::make_unique<OldAvatarManager>();
    OldAvatarManager& avatars = *avatarsHeld;
    // Filled beforehand, so that an empty result proves the look-up cleared it.
    std::wstring path = L"stale";
    EXPECT_FALSE(avatars.getAvatar(5, 300, path));
    EXPECT_TRUE(path.empty()) << "no base picture for a shared id";
    ASSERT_TRUE(recorder_.waitFor("UserAvatarUpdated", 1));
    const std::string local = cacheFolder() + "300.jpg";
    const auto calls = recorder_.calls<AvatarSig>("UserAvatarUpdated");
    EXPECT_EQ(std::get<0>(calls[0]), 5u);
    EXPECT_EQ(narrow(std::get<1>(calls[0])), local);
    EXPECT_TRUE(avatars.getAvatar(5, 300, path));
    EXPECT_EQ(narrow(path), local);
    struct stat info;
    ASSERT_EQ(::stat(local.c_str(), &info), 0);
    // The owner may read and write but not execute; the next check extends the missing execute
    // right to group and others.
    EXPECT_EQ(info.st_mode & 0700, 0600u);
    EXPECT_EQ(info.st_mode & 0111, 0u);
    EXPECT_FALSE(boost::filesystem::exists(local + ".part"));
    EXPECT_TRUE(log_.contains("download_start|uid=5, url=" + server_.url(shared(300))));
    // Written on the logic thread just after the announcement.
    EXPECT_TRUE(ZefTest::eventually([&] { return log_.contains("download_success|uid=5, path=" + local); }));
}

TEST_F(OldAvatarManagerTest, FilesAlreadyThereAndPackedIdsNeedNoTransfer) {
    ZefTest::TempDir app;
    fshelper::PathHelper::setAppFolder(app.path());
    config()->setIntList(Config::Ids::kPackedAvatarIds, {77});
    writeFile(cacheFolder() + "300.jpg", ImageSamples::jpeg(4, 4));
    writeFile(cacheFolder() + "301.jpg", ImageSamples::jpeg(4, 4));
    auto avatarsHeld = std::make_unique<OldAvatarManager>();
    OldAvatarManager& avatars = *avatarsHeld;
    std::wstring path;
    // The app folder is a new TempDir without a 77.jpg, so a packed id counts as ready without a
    // look at the file.
    EXPECT_TRUE(avatars.getAvatar(5, 77, path)) << "packed, whether or not the file is there";
    EXPECT_EQ(narrow(path), app.path() + "/res/avatar/packed/77.jpg");
    EXPECT_TRUE(avatars.getAvatar(5, 300, path));
    EXPECT_EQ(narrow(path), cacheFolder() + "300.jpg");
    // Another id replaces the user's record; the old one is made anew.
    EXPECT_TRUE(avatars.getAvatar(5, 301, path));
    EXPECT_EQ(narrow(path), cacheFolder() + "301.jpg");
    EXPECT_TRUE(avatars.getAvatar(5, 300, path));
    EXPECT_EQ(narrow(path), cacheFolder() + "300.jpg");
    EXPECT_TRUE(avatars.getAvatar(0, 300, path)) << "a look-up without a user";
    EXPECT_EQ(narrow(path), cacheFolder() + "300.jpg");
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_TRUE(server_.requests().empty());
    fshelper::PathHelper::setAppFolder(boost::filesystem::path());
}

TEST_F(OldAvatarManagerTest, OwnPictureFailsOverToAnExistingBase) {
    const uint64_t uid = 123456789;
    const uint32_t id = 0x8000012C;
    // The base of an own picture is the shared picture with the id's low bits: 0x8000012C &
    // 0xFFFFFF = 300.
    const std::string base = cacheFolder() + "300.jpg";
    writeFile(base, ImageSamples::jpeg(4, 4));
    server_.setResponse(own(uid, id), reply(404, "no"));
    auto avatarsHeld = std::make_unique<OldAvatarManager>();
    OldAvatarManager& avatars = *avatarsHeld;
    std::wstring path;
    EXPECT_FALSE(avatars.getAvatar(uid, id, path)) << "own picture on its way";
    EXPECT_EQ(narrow(path), base);
    // The failure is announced with the base's path, so a listener waiting for the own picture
    // still gets a file to show.
    ASSERT_TRUE(recorder_.waitFor("UserAvatarUpdated", 1));
    const auto calls = recorder_.calls<AvatarSig>("UserAvatarUpdated");
    EXPECT_EQ(std::get<0>(calls[0]), uid);
    EXPECT_EQ(narrow(std::get<1>(calls[0])), base);
    // True means here that nothing is on its way any more, not that the own picture was obtained.
    EXPECT_TRUE(avatars.getAvatar(uid, id, path)) << "failed: the base stays";
    EXPECT_EQ(narrow(path), base);
    EXPECT_TRUE(log_.contains("download_fail|uid=123456789"));
    EXPECT_EQ(requestsFor(own(uid, id)), 1u);
    EXPECT_EQ(requestsFor(shared(300)), 0u);
}

TEST_F(OldAvatarManagerTest, MissingBaseIsFetchedOnceWhileTheOwnPictureLoads) {
    const uint64_t uid = 999;
    const uint32_t id = 0x8000012D;
    // Both replies have the same delay, so either may end first; the checks below hold for both
    // orders.
    server_.setResponse(own(uid, id), jpegReply(50ms));
    server_.setResponse(shared(301), jpegReply(50ms));
    auto avatarsHeld = std::make_unique<OldAvatarManager>();
    OldAvatarManager& avatars = *avatarsHeld;
    std::wstring path = L"stale";
    {
        // The requests go out although the logic thread is held, as the wait at the end of this
        // scope shows. What has to wait for that thread is the handling of their ends.
        ZefTest::ThreadBlocker blocker(ZefTaskManager::TaskPool::getInstance(), ZEF_THREADNAME_COMMON_LOGIC);
        ASSERT_TRUE(blocker.waitStarted());
        // Neither file exists, so this look-up starts two transfers and has no path to give. The
        // second look-up must join them and start nothing.
        EXPECT_FALSE(avatars.getAvatar(uid, id, path));
        EXPECT_TRUE(path.empty());
        EXPECT_FALSE(avatars.getAvatar(uid, id, path));
        EXPECT_TRUE(path.empty());
        // Both requests are out before any completion can be handled.
        ASSERT_TRUE(server_.waitForRequests(2, 10s));
    }
    const std::string ownFile = cacheFolder() + "999.2147483949.jpg";
    // If the base ends after the own picture it is stored without being announced, so the log is
    // watched here and not the signals.
    ASSERT_TRUE(ZefTest::eventually([&] {
        return log_.contains("download_success|uid=999, path=" + ownFile) &&
               log_.contains("download_success|uid=999, path=" + cacheFolder() + "301.jpg");
    }));
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_EQ(requestsFor(own(uid, id)), 1u);
    EXPECT_EQ(requestsFor(shared(301)), 1u);
    EXPECT_TRUE(isRegularFile(cacheFolder() + "301.jpg"));
    EXPECT_TRUE(avatars.getAvatar(uid, id, path));
    EXPECT_EQ(narrow(path), ownFile);
    // A base that ended first was announced too, so the check is on the last call and not on the
    // number of calls.
    EXPECT_EQ(narrow(std::get<1>(recorder_.calls<AvatarSig>("UserAvatarUpdated").back())), ownFile)
        << "the own picture is the last word";
}

// A user's record ends on the picture of the avatar id it was last asked for, whichever of the
// downloads started for the user ends first: the own picture is never replaced by its base, and
// the picture of an avatar the user no longer has never replaces the current one.
TEST_F(OldAvatarManagerTest, AUserEndsOnTheCurrentPictureWhicheverDownloadEndsFirst) {
    struct Step {
        std::string release;    // the held reply let go
        std::string announced;  // the file announced for the user then; empty: none
        bool ready;             // what a look-up of the current id answers afterwards
        std::string shown;
    };
    struct Case {
        const char* what;
        uint64_t uid;
        std::vector<uint32_t> lookUps;  // the last one is the user's current avatar id
        std::vector<Step> steps;
    };
    const std::string cache = cacheFolder();
    // The cases share no picture and no user. Fetched files stay in the cache and the log is not
    // cleared in between, so a reused id could be answered from its file, or a wait for its log
    // line could end too early.
    const std::vector<Case> cases{
        {"own picture, then its base", 999, {0x8000012D},
         {{own(999, 0x8000012D), cache + "999.2147483949.jpg", true, cache + "999.2147483949.jpg"},
          {shared(301), "", true, cache + "999.2147483949.jpg"}}},
        {"base, then the own picture", 998, {0x8000012E},
         {{shared(302), cache + "302.jpg", false, cache + "302.jpg"},
          {own(998, 0x8000012E), cache + "998.2147483950.jpg", true, cache + "998.2147483950.jpg"}}},
        {"new avatar, then the old one", 5, {303, 304},
         {{shared(304), cache + "304.jpg", true, cache + "304.jpg"}, {shared(303), "", true, cache + "304.jpg"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        recorder_.clear();
        for (const Step& step : c.steps) {
            HttpTestServer::Response held = jpegReply();
            // With held replies the test decides in which order the downloads end: each step lets
            // one go.
            held.held = true;
            server_.setResponse(step.release, held);
        }
        auto avatarsHeld = std::make_unique<OldAvatarManager>();
        OldAvatarManager& avatars = *avatarsHeld;
        // The request list keeps growing from case to case, so the wait counts from its present
        // length.
        const size_t before = server_.requests().size();
        std::wstring path;
        // In the third case the second look-up changes the user's avatar id while the first
        // picture is still on its way; both downloads go on.
        for (uint32_t id : c.lookUps) EXPECT_FALSE(avatars.getAvatar(c.uid, id, path));
        ASSERT_TRUE(server_.waitForRequests(before + c.steps.size(), 10s));
        std::vector<std::string> announced;
        for (const Step& step : c.steps) {
            SCOPED_TRACE(step.release);
            // release() gives the number of replies let go, and 1 shows that this picture was
            // asked for once.
            ASSERT_EQ(server_.release(step.release), 1u);
            // The address's last element is the local file's name.
            const std::string file = cache + step.release.substr(step.release.rfind('/') + 1);
            // A picture that is stored but not announced still leaves this line, which makes it
            // the sign to wait for in all steps.
            ASSERT_TRUE(ZefTest::eventually([&] { return log_.contains("download_success|uid=" + std::to_string(c.uid) + ", path=" + file); }));
            ASSERT_TRUE(ZefTest::drainLogicThread());
            if (!step.announced.empty()) announced.push_back(step.announced);
            std::vector<std::string> heard;
            for (const auto& call : recorder_.calls<AvatarSig>("UserAvatarUpdated")) {
                EXPECT_EQ(std::get<0>(call), c.uid);
                heard.push_back(narrow(std::get<1>(call)));
            }
            // The whole history is compared after each step, so an outdated picture announced
            // late, or a current one announced twice, would show up.
            EXPECT_EQ(heard, announced);
            // After the base has arrived in the second case the answer is still false, because the
            // own picture is being held; the path already shows the base.
            EXPECT_EQ(avatars.getAvatar(c.uid, c.lookUps.back(), path), step.ready);
            EXPECT_EQ(narrow(path), step.shown);
        }
    }
}

// Everyone who waited for a shared picture whose one download failed is released to a state from
// which a later look-up fetches it again, once the back-off has passed; that download then serves
// them all.
TEST_F(OldAvatarManagerTest, WaitersOfAFailedSharedPictureGetItOnceTheServerHasIt) {
    // The test moves this clock itself, so the back-off does not run out while the test waits for
    // the server.
    Clock::TestClock clock;
    HttpTestServer::Response busy = reply(500, "busy");
    busy.held = true;
    server_.setResponse(shared(300), busy);
    auto avatarsHeld = std::make_unique<OldAvatarManager>();
    OldAvatarManager& avatars = *avatarsHeld;
    const std::vector<uint64_t> uids{5, 7, 0};
    std::wstring path;
    // The look-up of user 5 starts the one download, and 7 and 0 join it. That is why the failure
    // is logged under uid 5.
    for (uint64_t uid : uids) EXPECT_FALSE(avatars.getAvatar(uid, 300, path));
    ASSERT_TRUE(server_.waitForRequests(1, 10s));
    ASSERT_EQ(server_.release(shared(300)), 1u);
    ASSERT_TRUE(ZefTest::eventually([&] { return log_.contains("download_fail|uid=5"); }));
    ASSERT_TRUE(ZefTest::drainLogicThread());
    for (uint64_t uid : uids) {
        SCOPED_TRACE(uid);
        path = L"stale";
        // True with an empty path: the waiting is over and there is no picture. A caller has to
        // look at the path as well as the answer.
        EXPECT_TRUE(avatars.getAvatar(uid, 300, path)) << "failed, no longer waiting";
        EXPECT_TRUE(path.empty()) << "and no base";
    }

    server_.setResponse(shared(300), jpegReply());
    // Otherwise the start line of the first download would be found by the check below.
    log_.clear();
    // One millisecond short of the delay is too early; reaching the delay exactly is enough.
    clock.advance(std::chrono::duration_cast<std::chrono::milliseconds>(OldAvatarManager::kFirstRetryDelay) - 1ms);
    EXPECT_TRUE(avatars.getAvatar(7, 300, path)) << "not again before the back-off has passed";
    EXPECT_FALSE(log_.contains("download_start"));
    clock.advance(1ms);
    // User 7 alone asks again, yet 5 and 0 are announced below as well: they stay tied to the
    // picture after its failure.
    EXPECT_FALSE(avatars.getAvatar(7, 300, path)) << "fetched again";
    ASSERT_TRUE(recorder_.waitFor("UserAvatarUpdated", uids.size()));
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_EQ(requestsFor(shared(300)), 2u);
    std::vector<uint64_t> announced;
    for (const auto& call : recorder_.calls<AvatarSig>("UserAvatarUpdated")) announced.push_back(std::get<0>(call));
    // The order among the waiters is not part of what is tested, so the ids are sorted before the
    // comparison.
    std::sort(announced.begin(), announced.end());
    EXPECT_EQ(announced, (std::vector<uint64_t>{0, 5, 7}));
    for (uint64_t uid : uids) {
        SCOPED_TRACE(uid);
        EXPECT_TRUE(avatars.getAvatar(uid, 300, path));
        EXPECT_EQ(narrow(path), cacheFolder() + "300.jpg");
    }
}

// Users (and a look-up without a user) asking for the same shared picture while it is fetched
// share the one download, and each gets the picture and its announcement when it ends.
TEST_F(OldAvatarManagerTest, EveryoneWaitingForASharedPictureGetsItFromTheOneDownload) {
    // The delay leaves time for the three look-ups to be made before the one download ends.
    server_.setResponse(shared(300), jpegReply(300ms));
    auto avatarsHeld = std::make_unique<OldAvatarManager>();
    OldAvatarManager& avatars = *avatarsHeld;
    const std::vector<uint64_t> uids{5, 7, 0};
    std::wstring path;
    for (uint64_t uid : uids) avatars.getAvatar(uid, 300, path);
    ASSERT_TRUE(recorder_.waitFor("UserAvatarUpdated", uids.size()));
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_EQ(requestsFor(shared(300)), 1u);
    std::vector<uint64_t> announced;
    for (const auto& call : recorder_.calls<AvatarSig>("UserAvatarUpdated")) {
        announced.push_back(std::get<0>(call));
        EXPECT_EQ(narrow(std::get<1>(call)), cacheFolder() + "300.jpg");
    }
    std::sort(announced.begin(), announced.end());
    EXPECT_EQ(announced, (std::vector<uint64_t>{0, 5, 7}));
    for (uint64_t uid : uids) {
        SCOPED_TRACE(uid);
        path.clear();
        EXPECT_TRUE(avatars.getAvatar(uid, 300, path));
        EXPECT_EQ(narrow(path), cacheFolder() + "300.jpg");
    }
}

TEST_F(OldAvatarManagerTest, BodiesThatAreNoJpegNeverBecomeThePicture) {
    struct Case {
        const char* what;
        std::string body;
    };
    // The PNG is a real picture and is refused all the same, and the JPEG cut to 12 bytes shows
    // that the right opening bytes are not enough.
    const std::vector<Case> cases{
        {"png", ImageSamples::png(8, 8)},
        {"html", "<html><script>x</script></html>"},
        {"cut jpeg", ImageSamples::jpeg(8, 8).substr(0, 12)},
    };
    uint64_t uid = 50;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The status is 200 in all three cases, so it is the body that makes the download fail.
        server_.setResponse(shared(300), reply(200, c.body));
        log_.clear();
        // A new manager starts without the failure recorded in the last one, whose back-off could
        // still be running.
        auto avatarsHeld = std::make_unique<OldAvatarManager>();
        OldAvatarManager& avatars = *avatarsHeld;
        std::wstring path;
        EXPECT_FALSE(avatars.getAvatar(uid, 300, path));
        ASSERT_TRUE(ZefTest::eventually([&] { return log_.contains("download_fail|uid=" + std::to_string(uid)); }));
        ASSERT_TRUE(ZefTest::drainLogicThread());
        EXPECT_TRUE(log_.contains("download_not_image"));
        EXPECT_TRUE(listDir(cacheFolder()).empty()) << "no picture and no partial file";
        ++uid;
    }
    EXPECT_EQ(recorder_.count("UserAvatarUpdated"), 0u);
}

TEST_F(OldAvatarManagerTest, WithoutADownloaderTheRecordWaits) {
    // Stopped before the manager is made, so there is no downloader to be had when the look-up
    // wants one.
    host_.host().stop();
    auto avatarsHeld = std::make_unique<OldAvatarManager>();
    OldAvatarManager& avatars = *avatarsHeld;
    std::wstring path;
    EXPECT_FALSE(avatars.getAvatar(5, 300, path));
    EXPECT_TRUE(log_.contains("invalid_downloader"));
    // The record stays in its waiting state although no transfer was started, so false does not
    // prove that one is running.
    EXPECT_FALSE(avatars.getAvatar(5, 300, path)) << "still on its way";
}

TEST_F(OldAvatarManagerTest, ManyThreadsAskingForTheSamePicturesFetchEachOnce) {
    constexpr unsigned kPictures = 200;
    constexpr unsigned kThreads = 8;
    for (unsigned i = 0; i < kPictures; ++i) server_.setResponse(shared(1000 + i), jpegReply());
    auto avatarsHeld = std::make_unique<OldAvatarManager>();
    OldAvatarManager& avatars = *avatarsHeld;
    std::vector<std::thread> threads;
    std::atomic<unsigned> ready{0};
    for (unsigned t = 0; t < kThreads; ++t) {
        // The loop goes on changing t while the thread runs, so it is copied. The rest is used by
        // reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            // The threads spin until all eight have got here; without this the first could be done
            // before the last is started, and their look-ups would hardly overlap.
            ++ready;
            while (ready.load() < kThreads) std::this_thread::yield();
            std::wstring path;
            for (unsigned k = 0; k < kPictures; ++k) {
                // Thread t starts 25 * t pictures further on: thread 0 at 0, thread 7 at 175,
                // wrapping to 0 at k = 25. Picture i goes with user 1 + i, so eight threads ask
                // for the same user and picture at different moments.
                const unsigned i = (k + t * 25) % kPictures;
                avatars.getAvatar(1 + i, 1000 + i, path);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    ASSERT_TRUE(recorder_.waitFor("UserAvatarUpdated", kPictures, 60s));
    ASSERT_TRUE(ZefTest::drainLogicThread());
    // Eight threads make 1600 look-ups for 200 requests. The total alone would not notice one
    // picture fetched twice and another not at all, so six single pictures, 0 to 185, are checked
    // as well.
    EXPECT_EQ(server_.requests().size(), kPictures);
    for (unsigned i = 0; i < kPictures; i += 37) EXPECT_EQ(requestsFor(shared(1000 + i)), 1u);
    std::wstring path;
    EXPECT_TRUE(avatars.getAvatar(1, 1000, path));
    EXPECT_EQ(narrow(path), cacheFolder() + "1000.jpg");
}

TEST_F(OldAvatarManagerTest, UninitializeDuringTransfersHandlesNothingMore) {
    for (uint32_t id = 400; id < 404; ++id) server_.setResponse(shared(id), jpegReply(kInFlight));
    {
        auto avatarsHeld = std::make_unique<OldAvatarManager>();
        OldAvatarManager& avatars = *avatarsHeld;
        std::wstring path;
        for (uint32_t id = 400; id < 404; ++id) avatars.getAvatar(id, id, path);
        // The four requests must have arrived first, so that uninitialize() meets transfers in
        // progress.
        ASSERT_TRUE(server_.waitForRequests(4, 10s));
        avatars.uninitialize();
        // User 9 is new to the manager, and 401 is one of the pictures that were in transit at the
        // stop.
        EXPECT_FALSE(avatars.getAvatar(9, 401, path)) << "still answers";
        // Drops the start lines of the four transfers. The check for download_success at the end
        // thus covers what is logged from here on.
        log_.clear();
        avatars.getAvatar(9, 404, path);
        EXPECT_FALSE(log_.contains("download_start")) << "starts nothing once stopped";
    }
    // A download of our own with the same delay, started afterwards, ends after theirs would have.
    server_.setResponse("/probe.jpg", jpegReply(kInFlight));
    auto done = std::make_shared<ZefTest::Event>();
    // The probe goes to the downloader directly and not through a manager, so it adds no avatar
    // announcement to the count below.
    getHttpDownloader()->download(this, wide(server_.url("/probe.jpg")), wide(host_.dataDir() + "/probe.jpg"), 0,
                                  [done](unsigned, Download::DownloadState, std::shared_ptr<Download::TaskInfo>) {
                                      done->set();
                                  },
                                  Download::DownloadCallback());
    ASSERT_TRUE(done->wait());
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_EQ(recorder_.count("UserAvatarUpdated"), 0u);
    EXPECT_FALSE(log_.contains("download_success"));
}

}  // namespace
