/*
 * Checks the manager that sends HTTP requests and passes each outcome to every registered reply
 * handler on a thread of its own. A test registers handlers, sends to a local server and waits on
 * a recorder for the replies; failed transfers arrive as replies with status 0, while a refused
 * address only makes the send return false. The later tests cover lifetime: handlers removed
 * during a call, from inside a call or under load, and a manager released by its own handler.
 * Handlers refer to local variables, so these must outlive the registration.
 */
#include "host/net/ZefHttpNetManager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/make_shared.hpp>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "host/datamodel/HttpPacketCreator.h"
#include "host/linkhub/Keys.h"
#include "host/linkhub/ObjBase.h"
#include "host/setup/HostSetup.h"
#include "schema/HttpPackets.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using ZefTest::HttpTestServer;

// Everything a handler was given, copied, plus the thread it ran on. `request` should be the very
// packet object that the sender passed in.
struct Reply {
    std::string apiName;
    unsigned status;
    boost::shared_ptr<ZefData::BaseHttpPacket> request;
    std::string body;
    std::thread::id thread;
};

// A reply handler that records what reaches it.
class Recorder {
public:
    // The handler keeps a plain pointer to this recorder, and a copy of the handler held by a
    // manager does not keep the recorder alive. Either the manager must go first or the handler
    // must be removed first.
    Recorder()
        : handler_(boost::make_shared<Net::HttpReplyHandler>(
              [this](const std::string& api, unsigned status, boost::shared_ptr<ZefData::BaseHttpPacket> request,
                     const std::string& body) {
                  std::lock_guard<std::mutex> lock(mutex_);
                  replies_.push_back({api, status, request, body, std::this_thread::get_id()});
                  changed_.notify_all();
              })) {}

    // Hands out the same pointer on every call, which is what lets a test add a handler twice or
    // remove it again by identity.
    const Net::HttpReplyHandlerPtr& handler() const { return handler_; }

    // Counts all replies since construction, not new ones: after one reply, the next wait must ask
    // for two. The default of five seconds exceeds the two-second transfer limit, so a timed-out
    // request can still show up as a reply.
    bool waitFor(size_t count, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return replies_.size() >= count; });
    }
    // Returns a copy made under the lock, so a test can walk through it while the manager's thread
    // keeps adding replies.
    std::vector<Reply> replies() {
        std::lock_guard<std::mutex> lock(mutex_);
        return replies_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Reply> replies_;
    Net::HttpReplyHandlerPtr handler_;
};

Net::HttpLimits testLimits() {
    Net::HttpLimits limits;
    limits.connectTimeoutMs = 2000;
    limits.totalTimeoutMs = 2000;
    return limits;
}

// Each call makes a separate handler object, so two handlers with the same body still count as two
// registrations. The function is copied in, but whatever it captured by reference must outlive the
// handler.
Net::HttpReplyHandlerPtr makeHandler(std::function<void()> body) {
    return boost::make_shared<Net::HttpReplyHandler>(
        [body](const std::string&, unsigned, boost::shared_ptr<ZefData::BaseHttpPacket>, const std::string&) {
            body();
        });
}

TEST(ZefHttpNetManager, CaptchaRequestCarriesItsKeyAndEveryHandlerGetsTheBinaryReply) {
    HttpTestServer server;
    // The length is given because the data contains zero bytes; without it the string would end
    // after four. With the thousand zeros appended below, the body is 1008 bytes, and any step
    // that treated it as a C string would cut it short.
    std::string image("\x89PNG\0\0\x01\xff", 8);
    image.append(1000, '\0');
    server.setResponse("/captcha/image", {200, image});

    // Whatever a handler touches is declared before the manager, which goes first.
    Recorder first;
    Recorder second;
    Net::ZefHttpNetManager manager(testLimits());
    manager.addReplyHandler(first.handler());
    manager.addReplyHandler(second.handler());
    manager.addReplyHandler(first.handler());  // a second add keeps one registration

    auto request = Data::HttpPacketCreator::createCaptchaImageGetRequest();
    request->setKey("0123456789ABCDEF0123456789ABCDEF");
    ASSERT_TRUE(manager.sendHttpRequest(server.url("/captcha/image"), "image", request));

    ASSERT_TRUE(first.waitFor(1));
    ASSERT_TRUE(second.waitFor(1));
    ASSERT_TRUE(server.waitForRequests(1, 5s));
    EXPECT_EQ(server.requests()[0].method, "GET");
    EXPECT_EQ(server.requests()[0].path, "/captcha/image");
    EXPECT_EQ(server.requests()[0].query, "key=0123456789ABCDEF0123456789ABCDEF");

    for (Recorder* recorder : {&first, &second}) {
        std::this_thread::sleep_for(50ms);  // room for a wrong second call to show up
        auto replies = recorder->replies();
        ASSERT_EQ(replies.size(), 1u);
        EXPECT_EQ(replies[0].apiName, "image");
        EXPECT_EQ(replies[0].status, 200u);
        EXPECT_EQ(replies[0].request.get(), request.get());
        EXPECT_EQ(replies[0].body, image);
        // On the manager's thread, not on the sender's.
        EXPECT_NE(replies[0].thread, std::this_thread::get_id());
        // The handler receives the base type; the cast back shows that the concrete packet, with
        // its key, survived the trip.
        auto captcha = boost::dynamic_pointer_cast<ZefData::CaptchaImageGetRequest>(replies[0].request);
        ASSERT_TRUE(captcha);
        EXPECT_EQ(captcha->key(), "0123456789ABCDEF0123456789ABCDEF");
    }
}

TEST(ZefHttpNetManager, AppListRequestSendsEncodedParametersThenTheIdsAndItsReplyParses) {
    HttpTestServer server;
    server.setResponse("/app/lite_info_list",
                       {200, R"({"apps":[{"app_id":7,"name":"Seven","icon_url":"http://cdn/7.png","flag":1}]})",
                        0ms, "application/json"});

    Recorder recorder;
    Net::ZefHttpNetManager manager(testLimits());
    manager.addReplyHandler(recorder.handler());

    auto request = Data::HttpPacketCreator::createAppLiteInfoListRequest();
    request->addAppId(7);
    request->addAppId(8);
    // The largest 32-bit unsigned value, which would come out as -1 if the id passed through a
    // signed integer on its way to text.
    request->addAppId(4294967295u);
    Net::HttpParams params{{"locale", "en-US"}, {"country", "a b&c=d/\xc3\xa9"}};
    // An address that has a query already gets the rest after "&"; its fragment is never sent.
    ASSERT_TRUE(manager.sendHttpRequestWithParams(server.url("/app/lite_info_list?v=2#top"), params,
                                                  "app/lite_info_list", request));
    ASSERT_TRUE(recorder.waitFor(1));
    ASSERT_EQ(server.requests().size(), 1u);
    // Three sources in a fixed order: the address's own query, the caller's parameters, then the
    // packet's ids. The commas between the ids are escaped too, as "%2C".
    EXPECT_EQ(server.requests()[0].query,
              "v=2&locale=en-US&country=a%20b%26c%3Dd%2F%C3%A9&app_ids=7%2C8%2C4294967295");

    // Without parameters only the packet's own query goes out.
    ASSERT_TRUE(manager.sendHttpRequestWithParams(server.url("/app/lite_info_list"), Net::HttpParams(),
                                                  "app/lite_info_list", request));
    ASSERT_TRUE(recorder.waitFor(2));
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_EQ(server.requests()[1].query, "app_ids=7%2C8%2C4294967295");

    const Reply reply = recorder.replies()[0];
    EXPECT_EQ(reply.apiName, "app/lite_info_list");
    EXPECT_EQ(reply.status, 200u);
    ZefData::AppLiteInfoListReply list;
    ASSERT_TRUE(list.parse(reply.body));
    ASSERT_EQ(list.apps().size(), 1u);
    EXPECT_EQ(list.apps()[0].app_id, 7u);
    EXPECT_EQ(list.apps()[0].icon_url, "http://cdn/7.png");
}

// One row of the failure table: what the server does, and the status, body and log text that must
// come out of it.
struct FailureCase {
    const char* name;
    HttpTestServer::Response response;
    unsigned status;
    std::string body;
    const char* logLine;  // expected in the log; empty for none
};

TEST(ZefHttpNetManager, EveryFailureStillEndsInOneReplyToTheHandlers) {
    HttpTestServer::Response slow;
    slow.delay = 5s;
    HttpTestServer::Response dropped;
    dropped.drop = true;
    // An answer with an error status keeps its status and body. When no complete answer arrived,
    // both are blank (status 0 and no text) and the log line names the cause.
    const std::vector<FailureCase> cases = {
        {"not found", {404, "not found"}, 404, "not found", ""},
        {"server error keeps its body", {500, "oops"}, 500, "oops", ""},
        {"timeout", slow, 0, "", "http_req_failed|api=probe, err=timeout"},
        {"body over the cap", {200, std::string(4096, 'x')}, 0, "", "http_req_failed|api=probe, err=too_large"},
        {"connection closed without answer", dropped, 0, "", "http_req_failed|api=probe, err=transport"},
    };

    Net::HttpLimits limits = testLimits();
    // Below the five-second delay of the slow reply; the cap on the next line is likewise below
    // the 4096-byte body, so each of those two cases trips its own limit.
    limits.totalTimeoutMs = 300;
    limits.maxBodyBytes = 1024;
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        HttpTestServer server;
        // The 404 case sets up no response, so it relies on the server's own answer for an unknown
        // path.
        if (c.status != 404) server.setResponse("/probe", c.response);
        ZefTest::LogCapture log;
        Recorder recorder;
        Net::ZefHttpNetManager manager(limits);
        manager.addReplyHandler(recorder.handler());

        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(manager.sendHttpRequest(server.url("/probe"), "probe",
                                            Data::HttpPacketCreator::createCaptchaImageGetRequest()));
        ASSERT_TRUE(recorder.waitFor(1));
        // Three seconds is less than the five the slow reply would take, so passing shows that the
        // limit ended the request and not the server.
        EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
        const Reply reply = recorder.replies()[0];
        EXPECT_EQ(reply.apiName, "probe");
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.body);
        if (*c.logLine) {
            EXPECT_TRUE(log.contains(c.logLine));
        }
    }
}

TEST(ZefHttpNetManager, RefusesAddressesThatAreNotHttp) {
    Recorder recorder;
    Net::ZefHttpNetManager manager(testLimits());
    manager.addReplyHandler(recorder.handler());
    ZefTest::LogCapture log;
    for (const char* url : {"", "http://", "ftp://127.0.0.1/x", "file:///etc/passwd", "127.0.0.1/image"}) {
        SCOPED_TRACE(url);
        EXPECT_FALSE(manager.sendHttpRequest(url, "image", Data::HttpPacketCreator::createCaptchaImageGetRequest()));
    }
    // One line for each of the five addresses, so none of them was refused silently.
    EXPECT_EQ(log.count("http_req_refused|api=image, reason=bad_url"), 5u);
    // A refused send never becomes a reply; the false return value is all the caller gets.
    EXPECT_FALSE(recorder.waitFor(1, 200ms));
}

TEST(ZefHttpNetManager, RemovalWaitsForTheRunningCallAndNoHandlerRunsAfterIt) {
    HttpTestServer server;
    server.setResponse("/r", {200, "x"});
    std::atomic<int> blockerCalls{0};
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<bool> finished{false};
    Recorder witness;
    Net::ZefHttpNetManager manager(testLimits());
    auto blocker = makeHandler([&] {
        ++blockerCalls;
        entered = true;
        // Bounds the handler's stay, so if the test fails before it sets `release`, the manager's
        // thread still gets free.
        const auto until = std::chrono::steady_clock::now() + 5s;
        while (!release && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(1ms);
        finished = true;
    });
    manager.addReplyHandler(blocker);
    manager.addReplyHandler(witness.handler());

    ASSERT_TRUE(manager.sendHttpRequest(server.url("/r"), "r", nullptr));
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (!entered && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(entered);

    // Read below while the remover thread is still running, hence atomic.
    // `finishedWhenRemoveReturned` can be a plain bool because it is read only after join().
    std::atomic<bool> removed{false};
    bool finishedWhenRemoveReturned = false;
    std::thread remover([&] {
        manager.removeReplyHandler(blocker);
        finishedWhenRemoveReturned = finished;
        removed = true;
    });
    // Gives the remover time to enter the call and block there; without the pause, `removed` could
    // be false merely because the thread had not started.
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(removed) << "removeReplyHandler returned while the handler was still running";
    release = true;
    remover.join();
    EXPECT_TRUE(finishedWhenRemoveReturned);

    ASSERT_TRUE(witness.waitFor(1));
    ASSERT_TRUE(manager.sendHttpRequest(server.url("/r"), "r", nullptr));
    // The witness was registered after the blocker, so once it has the second reply, the blocker's
    // turn for that reply has passed and its count is final.
    ASSERT_TRUE(witness.waitFor(2));
    EXPECT_EQ(blockerCalls, 1);
}

TEST(ZefHttpNetManager, HandlersRemovingThemselvesAndOthersFromInsideACallDoNotDeadlock) {
    HttpTestServer server;
    server.setResponse("/r", {200, "x"});
    std::atomic<int> selfCalls{0};
    std::atomic<int> laterCalls{0};
    Recorder witness;
    // Declared empty and filled in later, because the handler must capture both this variable and
    // the manager in order to remove itself.
    Net::HttpReplyHandlerPtr self;
    Net::HttpReplyHandlerPtr later = makeHandler([&] { ++laterCalls; });
    Net::ZefHttpNetManager manager(testLimits());
    self = makeHandler([&] {
        ++selfCalls;
        // Called while this very handler is running, so waiting for the running call to end, as a
        // removal from another thread does, would block forever.
        manager.removeReplyHandler(self);
        manager.removeReplyHandler(later);  // registered after self: must miss this very reply
    });
    manager.addReplyHandler(self);
    manager.addReplyHandler(later);
    manager.addReplyHandler(witness.handler());

    ASSERT_TRUE(manager.sendHttpRequest(server.url("/r"), "r", nullptr));
    ASSERT_TRUE(witness.waitFor(1));
    ASSERT_TRUE(manager.sendHttpRequest(server.url("/r"), "r", nullptr));
    // The second round confirms that both removals last, while the witness goes on getting every
    // reply.
    ASSERT_TRUE(witness.waitFor(2));
    EXPECT_EQ(selfCalls, 1);
    EXPECT_EQ(laterCalls, 0);
}

TEST(ZefHttpNetManager, ReleasingTheManagerFromInsideAHandlerIsSafe) {
    HttpTestServer server;
    server.setResponse("/r", {200, "x"});
    std::mutex mutex;
    std::condition_variable done;
    bool released = false;
    int calls = 0;
    auto manager = std::make_shared<Net::ZefHttpNetManager>(testLimits());
    auto handler = makeHandler([&] {
        // The swap below moves the only reference in here and leaves `manager` null. It is then
        // dropped outside the lock, so the mutex is not held while the manager is being destroyed.
        std::shared_ptr<Net::ZefHttpNetManager> last;
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++calls;
            last.swap(manager);
        }
        last.reset();  // the manager goes on its own worker thread
        // Notified under the lock: the test may end as soon as it sees the flag.
        std::lock_guard<std::mutex> lock(mutex);
        released = true;
        done.notify_all();
    });
    auto other = makeHandler([&] {
        std::lock_guard<std::mutex> lock(mutex);
        ++calls;  // registered after: the manager is gone by then, so never called
    });
    manager->addReplyHandler(handler);
    manager->addReplyHandler(other);
    std::unique_lock<std::mutex> lock(mutex);
    // Held across the send, so the handler cannot release the manager while the send runs.
    ASSERT_TRUE(manager->sendHttpRequest(server.url("/r"), "r", nullptr));
    // Waiting releases the mutex, and only then can the handler get past its first lock.
    // `released` is checked under the same mutex, so the notification cannot be missed.
    ASSERT_TRUE(done.wait_for(lock, 5s, [&] { return released; }));
    // The lock is given up during the pause so that the second handler, if it were wrongly called,
    // could take it and raise the count to two.
    lock.unlock();
    std::this_thread::sleep_for(100ms);
    lock.lock();
    EXPECT_EQ(calls, 1);
}

TEST(ZefHttpNetManager, ConcurrentSendersAndHandlerChurnLoseNoReply) {
    HttpTestServer server;
    server.setResponse("/r", {200, "x"});
    Recorder steady;
    Net::ZefHttpNetManager manager(testLimits());
    manager.addReplyHandler(steady.handler());

    constexpr int kThreads = 4;
    constexpr int kEach = 10;
    std::atomic<bool> sending{true};
    // Adds and removes short-lived handlers throughout the sends, so the handler list changes
    // while replies are being delivered from it.
    std::thread churn([&] {
        while (sending) {
            auto passing = makeHandler([] {});
            manager.addReplyHandler(passing);
            std::this_thread::sleep_for(1ms);
            manager.removeReplyHandler(passing);
        }
    });
    std::vector<std::thread> senders;
    for (int t = 0; t < kThreads; ++t) {
        senders.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                EXPECT_TRUE(manager.sendHttpRequest(server.url("/r"), "r", nullptr));
            }
        });
    }
    for (auto& s : senders) s.join();
    // Four threads with ten sends each make 40 replies. The churn is stopped only after all have
    // arrived, so it overlaps the deliveries and not just the sends.
    ASSERT_TRUE(steady.waitFor(kThreads * kEach, 20s));
    sending = false;
    churn.join();
    for (const Reply& r : steady.replies()) EXPECT_EQ(r.status, 200u);
}

TEST(ZefHttpNetManager, TheHostRegistersItUnderItsKey) {
    // Declared before the host, so the data folder is removed only after the host has been
    // destroyed.
    ZefTest::TempDir dir;
    ZefHost::HostSetup host;
    std::string error;
    ZefHost::HostOptions options;
    options.dataDir = dir.path();
    ASSERT_TRUE(host.start(options, &error)) << error;

    HttpTestServer server;
    server.setResponse("/image", {200, "img"});
    auto manager = Framework::GetObjBase()->getObject<Net::IZefHttpNetManager>(Keys::kHttpNetManager);
    ASSERT_TRUE(manager);
    Recorder recorder;
    manager->addReplyHandler(recorder.handler());
    ASSERT_TRUE(manager->sendHttpRequest(server.url("/image"), "image", nullptr));
    ASSERT_TRUE(recorder.waitFor(1));
    EXPECT_EQ(recorder.replies()[0].body, "img");
    // The recorder is declared after the host and is destroyed first, so its handler must be taken
    // out of the host's manager before the test ends.
    manager->removeReplyHandler(recorder.handler());
}

}  // namespace
