/*
 * Checks the address helpers, a single blocking transfer and the runner that drives several
 * transfers at once, the last two against a local HTTP server. A transfer hands its bytes to a
 * sink if it was given one and otherwise collects them in its body; limits and sink refusals
 * surface as an error with status 0. Runner tests depend on order: requests must reach the server
 * before a cancel can hit a live transfer.
 */
#include "host/net/HttpTransfer.h"

#include <gtest/gtest.h>

#include <chrono>

#include "tests/support/EventRecorder.h"
#include "tests/support/HttpTestServer.h"

namespace {

using namespace std::chrono_literals;

TEST(HttpTransfer, AddressHelpers) {
    struct Case {
        std::string url, query, expected;
    };
    // The joining character depends on what the address already ends with: "?" if there is no
    // query, nothing after a trailing "?" or "&", otherwise "&". A fragment stays last, so the
    // query is inserted before "#frag".
    for (const Case& c : std::vector<Case>{
             {"http://h/p", "", "http://h/p"},
             {"http://h/p", "a=1", "http://h/p?a=1"},
             {"http://h/p?", "a=1", "http://h/p?a=1"},
             {"http://h/p?x=0", "a=1", "http://h/p?x=0&a=1"},
             {"http://h/p?x=0&", "a=1", "http://h/p?x=0&a=1"},
             {"http://h/p#frag", "a=1", "http://h/p?a=1#frag"},
         }) {
        EXPECT_EQ(Net::appendQuery(c.url, c.query), c.expected) << c.url;
    }
    // A parameter with an empty value keeps its "=", one with an empty name still goes out, and
    // non-ASCII text is escaped byte by byte.
    EXPECT_EQ(Net::buildQuery({{"a b", "1&2"}, {"c", ""}, {"", "\xc3\xa9"}}), "a%20b=1%262&c=&=%C3%A9");
    EXPECT_EQ(Net::urlEncode("AZaz09-._~"), "AZaz09-._~");

    for (const char* good : {"http://h", "HTTPS://h/x", "http://127.0.0.1:8080/a?b"}) EXPECT_TRUE(Net::isHttpUrl(good)) << good;
    // The scheme may be in any case, but a host must follow the two slashes and leading blanks are
    // not skipped.
    for (const char* bad : {"", "http:/h", "http://", "https:///x", "ftp://h", "javascript:x", " http://h"}) {
        EXPECT_FALSE(Net::isHttpUrl(bad)) << bad;
    }

    // A credential goes encrypted, or over plain HTTP only to this machine itself.
    for (const char* safe : {"https://h/x", "HTTPS://h", "http://127.0.0.1:8080/a", "http://127.9.8.7/",
                             "http://localhost/", "http://LocalHost:9/x", "http://[::1]:8/"}) {
        EXPECT_TRUE(Net::isSafeForCredentials(safe)) << safe;
    }
    for (const char* unsafe : {"http://h/x", "http://10.0.0.1/", "http://128.0.0.1/", "http://127.0.0.1.example.net/",
                               "http://localhost.example.net/", "http://user@127.0.0.1@example.net/",
                               "http://[::2]/", "ftp://127.0.0.1/", "", "http://"}) {
        EXPECT_FALSE(Net::isSafeForCredentials(unsafe)) << unsafe;
    }
}

// The blocking form and the sink are what the downloader builds on.
TEST(HttpTransfer, PerformFeedsTheSinkWithinTheLimits) {
    ZefTest::HttpTestServer server;
    server.setResponse("/file", {200, std::string(3000, 'a')});
    Net::HttpLimits limits;
    limits.totalTimeoutMs = 2000;

    std::string sunk;
    Net::HttpTransfer whole(server.url("/file"), limits, [&](const char* data, size_t size) {
        sunk.append(data, size);
        return true;
    });
    Net::HttpResult result = whole.perform();
    EXPECT_TRUE(result.ok());
    EXPECT_EQ(result.status, 200u);
    EXPECT_EQ(sunk, std::string(3000, 'a'));
    // The sink took the bytes, so none are kept a second time in the transfer.
    EXPECT_TRUE(whole.body().empty());

    Net::HttpTransfer refused(server.url("/file"), limits, [](const char*, size_t) { return false; });
    result = refused.perform();
    EXPECT_EQ(result.error, Net::HttpError::Aborted);
    // The server did answer 200, but an incomplete transfer reports no status, so a caller cannot
    // mistake it for a success.
    EXPECT_EQ(result.status, 0u);

    // One byte below the 3000-byte body fails, and exactly 3000 passes further down, so the limit
    // is inclusive.
    limits.maxBodyBytes = 2999;
    Net::HttpTransfer capped(server.url("/file"), limits);
    result = capped.perform();
    EXPECT_EQ(result.error, Net::HttpError::TooLarge);
    EXPECT_EQ(result.status, 0u);
    EXPECT_TRUE(capped.body().empty());

    limits.maxBodyBytes = 3000;
    Net::HttpTransfer exact(server.url("/file"), limits);
    result = exact.perform();
    EXPECT_TRUE(result.ok());
    EXPECT_EQ(exact.body().size(), 3000u);
}

// A cancelled transfer never completes; the others on the runner still do, and a cancel of one
// that has ended reports it.
TEST(HttpTransferRunner, CancelDropsOneTransfer) {
    ZefTest::HttpTestServer server;
    server.setResponse("/slow", {200, "slow", 300ms});
    server.setResponse("/fast", {200, "fast"});
    Net::HttpLimits limits;
    limits.totalTimeoutMs = 5000;
    Net::HttpTransferRunner runner("TestRunner");
    ZefTest::EventRecorder<std::string> done;
    auto record = [&done](Net::HttpTransfer& transfer, const Net::HttpResult&) { done.add(transfer.body()); };

    const auto slow = runner.start(std::make_unique<Net::HttpTransfer>(server.url("/slow"), limits), record);
    // Uses the same slow address as the transfer to be cancelled; its completion shows that the
    // cancel hit only one of the two.
    const auto other = runner.start(std::make_unique<Net::HttpTransfer>(server.url("/slow"), limits), record);
    ASSERT_NE(slow, 0u);
    ASSERT_NE(other, slow);
    ASSERT_TRUE(server.waitForRequests(2, 10s));
    EXPECT_TRUE(runner.cancel(slow));
    ASSERT_TRUE(done.waitFor(1));
    EXPECT_FALSE(runner.cancel(other));
    const auto fast = runner.start(std::make_unique<Net::HttpTransfer>(server.url("/fast"), limits), record);
    ASSERT_TRUE(done.waitFor(2));
    // "slow" comes from the transfer that was not cancelled, and "fast" shows that the runner
    // still accepts work after a cancel.
    EXPECT_EQ(done.items(), (std::vector<std::string>{"slow", "fast"}));
    EXPECT_FALSE(runner.cancel(fast));
    EXPECT_FALSE(runner.cancel(12345));
}

}  // namespace
