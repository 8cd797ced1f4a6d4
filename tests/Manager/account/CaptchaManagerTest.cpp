/*
 * Runs CaptchaManager against a local HTTP server and checks the key it reports, the cache file it
 * writes and the NewCaptcha signal. A refresh sends a fresh key; the reply is handled later on the
 * logic thread, where a saved image makes its key the one getCaptchaKey returns. A refusal, a
 * failed send or a failed save leaves the earlier key in place and frees the manager for the next
 * refresh. Results arrive on another thread, so tests wait for the signal or a log line before
 * reading them, and block the logic thread to hold a reply back.
 */
#include "Manager/account/CaptchaManager.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/filesystem.hpp>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "host/basekit/StringUtil.h"
#include "host/basekit/TaskPool.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "runtime/ThreadNames.h"
#include "runtime/signal/NamedSignals.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/SignalRecorder.h"
#include "tests/support/TaskSync.h"
#include "tests/support/TestHost.h"

namespace {

using namespace std::chrono_literals;
using ZefCore::CaptchaManager;
using ZefTest::HttpTestServer;
namespace fs = boost::filesystem;

using CaptchaSig = void(std::wstring);

// Lines logged earlier count as well, so a second wait for the same text needs a higher count or a
// log.clear() before it.
bool waitForLine(const ZefTest::LogCapture& log, const std::string& text, size_t times = 1,
                 std::chrono::milliseconds timeout = 10s) {
    return ZefTest::eventually([&] { return log.count(text) >= times; }, timeout);
}

// Gives "" for a missing file as well as for an empty one, so a test that expects an empty file
// has to check separately that it exists.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// ^[0-9A-F]{32}$
bool isKey(const std::string& key) {
    if (key.size() != 32) return false;
    for (char c : key) {
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'))) return false;
    }
    return true;
}

// Uses lstat so that a symbolic link reports its own mode, not its target's. A missing path gives
// 0, which matches neither expected mode.
unsigned modeOf(const std::string& path) {
    struct stat info {};
    if (::lstat(path.c_str(), &info) != 0) return 0;
    return info.st_mode & 07777;
}

class CaptchaManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        useServer();
        signals.record<CaptchaSig>("NewCaptcha");
        captcha = std::make_unique<CaptchaManager>();
    }

    void useServer() { host.config()->setString(Config::Ids::kCaptchaServiceUrl, http.url("/captcha")); }

    void respond(unsigned status, const std::string& body) {
        HttpTestServer::Response response;
        response.status = status;
        response.body = body;
        http.setResponse("/captcha", response);
    }

    // The keys of the requests the service got, in order.
    std::vector<std::string> keys() const {
        std::vector<std::string> out;
        // A query without the "key=" prefix becomes "?", so the size still equals the number of
        // requests and isKey fails on the entry.
        for (const auto& r : http.requests()) out.push_back(r.query.rfind("key=", 0) == 0 ? r.query.substr(4) : "?");
        return out;
    }

    std::string cacheFolder() const { return host.dataDir() + "/Morvia/zef/cache"; }
    std::string cacheFile() const { return cacheFolder() + "/captcha"; }

    ZefTest::TestHost host;
    ZefTest::LogCapture log;
    NamedSignalHolder namedSignals = createNamedSignals();
    ZefTest::SignalRecorder signals;
    HttpTestServer http;
    // Declared last and so destroyed first, while the server, the signals and the host still
    // exist.
    std::unique_ptr<CaptchaManager> captcha;
};

TEST_F(CaptchaManagerTest, ARefreshWhileARequestIsUnansweredIsDroppedAndTheImageIsShown) {
    // The length is passed because the image holds a NUL byte, at which a plain C string would
    // end. All 17 bytes have to come back from the file.
    const std::string image("\x89PNG\0image\xff bytes", 17);
    respond(200, image);
    EXPECT_TRUE(captcha->getCaptchaKey().empty());
    {
        // The reply waits behind the blocked logic thread, so the second refresh finds the first
        // one unanswered.
        ZefTest::ThreadBlocker blocker(ZefTaskManager::TaskPool::getInstance(), ZEF_THREADNAME_COMMON_LOGIC);
        ASSERT_TRUE(blocker.waitStarted());
        captcha->requestCaptcha();
        captcha->requestCaptcha();
        // The request must have reached the server before the block ends, or the reply might not
        // yet be what the logic thread is waiting to handle.
        ASSERT_TRUE(http.waitForRequests(1, 10s));
    }
    ASSERT_TRUE(signals.waitFor("NewCaptcha", 1, 10s));
    ASSERT_TRUE(ZefTest::drainLogicThread());
    ASSERT_EQ(keys().size(), 1u);
    const std::string key = keys()[0];
    EXPECT_TRUE(isKey(key)) << key;
    EXPECT_EQ(captcha->getCaptchaKey(), key);

    const std::wstring path = std::get<0>(signals.calls<CaptchaSig>("NewCaptcha")[0]);
    EXPECT_EQ(ZefUtils::WideToUtf8(path), cacheFile());
    EXPECT_EQ(CaptchaManager::cacheFilePath(), cacheFile());
    EXPECT_EQ(readFile(cacheFile()), image);
    EXPECT_EQ(modeOf(cacheFile()), 0600u);
    EXPECT_EQ(modeOf(cacheFolder()), 0700u);

    // Answered: the next refresh goes out, under a new key.
    captcha->requestCaptcha();
    ASSERT_TRUE(signals.waitFor("NewCaptcha", 2, 10s));
    ASSERT_EQ(keys().size(), 2u);
    EXPECT_NE(keys()[1], key);
    EXPECT_TRUE(isKey(keys()[1]));
    EXPECT_EQ(captcha->getCaptchaKey(), keys()[1]);
}

TEST_F(CaptchaManagerTest, BadRequestAsksAgainWithANewKeyAtMostThreeTimes) {
    respond(200, "first");
    captcha->requestCaptcha();
    ASSERT_TRUE(signals.waitFor("NewCaptcha", 1, 10s));
    const std::string shown = captcha->getCaptchaKey();

    // A service that answers 400 for ever: four requests, then the line, and the image on
    // screen keeps its key.
    respond(400, "bad key");
    captcha->requestCaptcha();
    ASSERT_TRUE(waitForLine(log, "captcha_retry_limit"));
    ASSERT_TRUE(ZefTest::drainLogicThread());
    const std::vector<std::string> sent = keys();
    // One request for "first", then the refused refresh and its three repeats: 1 + 1 + 3 = 5. The
    // set below has the same size only if no key was used twice.
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(std::set<std::string>(sent.begin(), sent.end()).size(), 5u);
    EXPECT_EQ(captcha->getCaptchaKey(), shown);
    EXPECT_EQ(readFile(cacheFile()), "first");
    EXPECT_EQ(signals.count("NewCaptcha"), 1u);
    EXPECT_EQ(log.count("generate_capt_img_failed"), 0u);

    // The next refresh is sent again; the service mends itself before its answer is handled.
    {
        ZefTest::ThreadBlocker blocker(ZefTaskManager::TaskPool::getInstance(), ZEF_THREADNAME_COMMON_LOGIC);
        ASSERT_TRUE(blocker.waitStarted());
        captcha->requestCaptcha();
        // The repeat is sent when the 400 is handled, and that needs the blocked thread. Changing
        // the reply inside the block therefore lets the repeat meet the 200.
        ASSERT_TRUE(http.waitForRequests(6, 10s));
        respond(200, "second");
    }
    ASSERT_TRUE(signals.waitFor("NewCaptcha", 2, 10s));
    EXPECT_EQ(captcha->getCaptchaKey(), keys().back());
    EXPECT_EQ(readFile(cacheFile()), "second");
    // Still the line from the earlier refresh: the count of repeats starts again with a new
    // refresh, otherwise this 400 would have hit the limit at once.
    EXPECT_EQ(log.count("captcha_retry_limit"), 1u);
}

TEST_F(CaptchaManagerTest, AnEmptyImageStillGivesAFileAndTheSignal) {
    fs::create_directories(cacheFolder());
    // The temporary stream closes at the end of the statement, so the old bytes are on disk before
    // the request. They must be gone afterwards, not left behind an empty write.
    std::ofstream(cacheFile()) << "an older image";
    respond(200, "");
    captcha->requestCaptcha();
    ASSERT_TRUE(signals.waitFor("NewCaptcha", 1, 10s));
    EXPECT_TRUE(fs::exists(cacheFile()));
    EXPECT_EQ(readFile(cacheFile()), "");
    EXPECT_EQ(captcha->getCaptchaKey(), keys()[0]);
}

TEST_F(CaptchaManagerTest, ACacheFileThatCannotBeWrittenKeepsTheShownKey) {
    const std::string outside = host.dataDir() + "/outside";
    struct Case {
        const char* name;
        std::function<void()> arrange;
    } cases[] = {
        {"cache is a file",
         [&] {
             fs::create_directories(host.dataDir() + "/Morvia/zef");
             std::ofstream(cacheFolder()) << "x";
         }},
        {"captcha is a folder", [&] { fs::create_directories(cacheFile()); }},
        {"captcha is a link",
         [&] {
             fs::create_directories(cacheFolder());
             std::ofstream(outside) << "not yours";
             fs::create_symlink(outside, cacheFile());
         }},
    };
    respond(200, "image");
    size_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removing the tree deletes the link itself and not its target, so the file outside
        // survives for the last check.
        fs::remove_all(host.dataDir() + "/Morvia");
        c.arrange();
        // Without this the wait below would be satisfied by the line of the case before.
        log.clear();
        captcha->requestCaptcha();
        ASSERT_TRUE(waitForLine(log, "save_capt_img_failed"));
        EXPECT_EQ(keys().size(), ++sent);  // each refresh went out: the failure ended the request
        EXPECT_EQ(signals.count("NewCaptcha"), 0u);
        EXPECT_TRUE(captcha->getCaptchaKey().empty());
    }
    // Writing through the link would have replaced this text with "image".
    EXPECT_EQ(readFile(outside), "not yours");
}

TEST_F(CaptchaManagerTest, WithoutAnAnswerTheNextRefreshSendsAgain) {
    // No service address: nothing can be sent, and the fetcher is free again at once.
    host.config()->setString(Config::Ids::kCaptchaServiceUrl, "");
    captcha->requestCaptcha();
    // Checked without waiting: the failure is logged before requestCaptcha returns.
    EXPECT_EQ(log.count("send_capt_req_failed"), 1u);

    // A service nobody answers: the HTTP manager's failure ends the request.
    ZefTest::LoopbackPeer closed;
    // The port was just in use by this peer and now has no listener, so the connection attempt
    // fails.
    closed.stopListening();
    host.config()->setString(Config::Ids::kCaptchaServiceUrl,
                             "http://127.0.0.1:" + std::to_string(closed.port()) + "/captcha");
    captcha->requestCaptcha();
    ASSERT_TRUE(waitForLine(log, "generate_capt_img_failed|capt="));

    useServer();
    respond(200, "image");
    captcha->requestCaptcha();
    ASSERT_TRUE(signals.waitFor("NewCaptcha", 1, 10s));
    // The two earlier refreshes never reached this server, so the one request belongs to the last
    // refresh.
    EXPECT_EQ(keys().size(), 1u);
}

TEST_F(CaptchaManagerTest, AnotherStatusLogsTheBodyCutAndEscaped) {
    const std::string head = "line1\nline2\x01";  // 12 bytes
    respond(500, head + std::string(300, 'x'));
    captcha->requestCaptcha();
    ASSERT_TRUE(waitForLine(log, "generate_capt_img_failed|capt="));
    std::string message;
    for (const auto& line : log.lines()) {
        if (line.message.rfind("generate_capt_img_failed|capt=", 0) == 0) message = line.message;
    }
    // The body is cut to 256 bytes before escaping. The head takes 12 of them, which leaves 244 of
    // the 300 x's, and the four characters written for each escaped byte do not count against the
    // limit.
    EXPECT_EQ(message, "generate_capt_img_failed|capt=line1\\x0Aline2\\x01" + std::string(256 - 12, 'x'));
    EXPECT_EQ(signals.count("NewCaptcha"), 0u);

    // Free again.
    respond(200, "image");
    captcha->requestCaptcha();
    ASSERT_TRUE(signals.waitFor("NewCaptcha", 1, 10s));
}

TEST_F(CaptchaManagerTest, AnotherFetchersReplyIsNotTakenForOwn) {
    CaptchaManager other;
    respond(200, "image");
    other.requestCaptcha();
    ASSERT_TRUE(signals.waitFor("NewCaptcha", 1, 10s));
    // Both managers see the reply. The one that did not send it logs this line and keeps its empty
    // key; the signal alone would not show that it had already looked.
    ASSERT_TRUE(waitForLine(log, "capt_rep_dropped"));
    EXPECT_TRUE(captcha->getCaptchaKey().empty());
    EXPECT_EQ(other.getCaptchaKey(), keys()[0]);
}

}  // namespace
