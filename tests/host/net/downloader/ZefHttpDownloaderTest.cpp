/*
 * Checks a writer that fills a temporary file and swaps it in on commit, then a downloader that
 * fetches addresses into local files, using a local HTTP server and real temporary folders. The
 * downloader tests queue tasks under an owner pointer; completions arrive on another thread and go
 * into a shared recorder, which the test thread waits on before it looks at states and folder
 * contents. Where timing matters, a test first waits until the server has seen the requests, so
 * that a cancel or stop hits transfers that are really under way.
 */
#include "host/net/ZefHttpDownloader.h"

#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "host/basekit/StringUtil.h"
#include "host/net/TempFileWriter.h"
#include "runtime/ObjectGetters.h"
#include "tests/support/EventRecorder.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestHost.h"

namespace {

using namespace std::chrono_literals;
using Download::DownloadState;
using ZefTest::HttpTestServer;

// One completion as it was reported. `id` matches the value download() returned, so a result can
// be traced to its task, and `thread` is the thread the callback ran on, which lets a test show it
// was not the caller's.
struct Done {
    unsigned id;
    DownloadState state;
    std::shared_ptr<Download::TaskInfo> info;
    std::thread::id thread;
};
using Recorder = ZefTest::EventRecorder<Done>;

// The lambda holds its own reference to the recorder, so a completion that comes after the test
// has dropped its pointer still writes to a live object. The thread id is read inside the lambda
// and therefore names the delivering thread.
Download::DownloadCallback recordInto(const std::shared_ptr<Recorder>& recorder) {
    return [recorder](unsigned id, DownloadState state, std::shared_ptr<Download::TaskInfo> info) {
        recorder->add(Done{id, state, std::move(info), std::this_thread::get_id()});
    };
}

std::wstring wide(const std::string& text) { return ZefUtils::Utf8ToWide(text); }

// A file that cannot be opened reads as an empty string, so a missing file and an empty one look
// the same here; listDir tells them apart.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The unnamed stream is flushed and closed at the end of the statement, so the next reader sees
// the whole content. An existing file is truncated, and a failed open is not reported.
void writeFile(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}

// Files and folders both count, so a leftover temporary file shows up as an extra name. The set
// makes comparisons independent of the order in which the directory is read.
std::set<std::string> listDir(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : boost::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

// Waits until the folder holds exactly `expected` (temporary files go with the last holder).
bool waitForListing(const std::string& dir, const std::set<std::string>& expected) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (listDir(dir) != expected) {
        // The clock is checked only after a mismatch, so a listing that is already right succeeds
        // at once, and one that stays wrong fails after ten seconds instead of hanging.
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

Net::HttpLimits quickLimits() {
    Net::HttpLimits limits;
    // Five seconds is well above the 300 ms replies used below and well below the 20-second ones,
    // so the first kind completes and the second kind cannot.
    limits.totalTimeoutMs = 5000;
    return limits;
}

TEST(TempFileWriter, PathRulesAndReplacement) {
    // Doubled slashes and names that merely begin with dots are accepted: "..b" is an ordinary
    // name, not a step to the parent.
    for (const char* good : {"/a", "/tmp/x.png", "//tmp//x", "/a/.hidden", "/a/..b"}) {
        EXPECT_TRUE(Net::isSafeLocalPath(good)) << good;
    }
    // A path must be absolute, must name something after its last slash, and may not have "." or
    // ".." as a whole component at any position.
    for (const char* bad : {"", "a/b", "./a", "/a/", "/a/./b", "/a/../b", "/..", "/a/.", "/a/.."}) {
        EXPECT_FALSE(Net::isSafeLocalPath(bad)) << bad;
    }
    // The explicit length keeps the zero byte inside the string. Built from the bare literal it
    // would end at "/a", which is a good path, and the check would prove nothing.
    EXPECT_FALSE(Net::isSafeLocalPath(std::string("/a\0b", 4)));

    ZefTest::TempDir dir;
    const std::string target = dir.file("f.bin");
    writeFile(target, "old");
    {
        Net::TempFileWriter writer(target);
        ASSERT_TRUE(writer.open());
        // The temporary file sits beside its target, so the final rename stays within one file
        // system and can replace the old file in a single step.
        EXPECT_EQ(boost::filesystem::path(writer.tempPath()).parent_path().string(), dir.path());
        EXPECT_TRUE(writer.write("new ", 4));
        EXPECT_TRUE(writer.write("data", 4));
        // Eight bytes have been written by now, yet the target still shows its old content,
        // because nothing reaches it before commit().
        EXPECT_EQ(readFile(target), "old");
    }  // dropped unfinished: removed, old file kept
    EXPECT_EQ(listDir(dir.path()), std::set<std::string>{"f.bin"});
    EXPECT_EQ(readFile(target), "old");

    Net::TempFileWriter writer(target);
    ASSERT_TRUE(writer.open());
    writer.write("new", 3);
    EXPECT_TRUE(writer.commit());
    EXPECT_EQ(readFile(target), "new");
    EXPECT_EQ(listDir(dir.path()), std::set<std::string>{"f.bin"});

    // A folder at the destination cannot be replaced: the rename fails and nothing is left.
    boost::filesystem::create_directory(dir.file("sub"));
    Net::TempFileWriter onFolder(dir.file("sub"));
    ASSERT_TRUE(onFolder.open());
    onFolder.write("x", 1);
    EXPECT_FALSE(onFolder.commit());
    // `onFolder` is still alive here, so the failed commit itself must have removed the temporary
    // file; the destructor has not run yet.
    EXPECT_EQ(listDir(dir.path()), (std::set<std::string>{"f.bin", "sub"}));

    // A missing parent folder is not created; open() reports the failure.
    EXPECT_FALSE(Net::TempFileWriter(dir.file("missing/f")).open());
}

TEST(ZefHttpDownloader, DelayedSuccessAppearsWholeAndOnlyAfterTheCompletion) {
    HttpTestServer server;
    const std::string body(200000, 'z');
    server.setResponse("/icons/7.png", {200, body, 300ms});
    ZefTest::TempDir dir;
    const std::string path = dir.file("7.png");
    writeFile(path, "old");

    auto recorder = std::make_shared<Recorder>();
    Download::ZefHttpDownloader downloader(quickLimits());
    // Still true while download() runs. The completion expects false, which shows that it is not
    // called from inside download(); the 300 ms reply delay leaves time for the flag to be
    // cleared.
    std::atomic<bool> insideDownload{true};
    const unsigned id = downloader.download(
        this, wide(server.url("/icons/7.png")), wide(path), 0,
        [&, recorder](unsigned task, DownloadState state, std::shared_ptr<Download::TaskInfo> info) {
            // The file is in place before the completion starts.
            EXPECT_EQ(readFile(path).size(), body.size());
            EXPECT_FALSE(insideDownload.load());
            recorder->add(Done{task, state, std::move(info), std::this_thread::get_id()});
        },
        nullptr);
    insideDownload = false;
    EXPECT_NE(id, 0u);

    ASSERT_TRUE(server.waitForRequests(1, 10s));
    // The request has reached the server but its reply is held back for 300 ms, so this looks at
    // the target in the middle of a transfer.
    EXPECT_EQ(readFile(path), "old");
    ASSERT_TRUE(recorder->waitFor(1));
    const Done done = recorder->items()[0];
    EXPECT_EQ(done.id, id);
    EXPECT_EQ(done.state, Download::DownloadSuccess);
    EXPECT_NE(done.thread, std::this_thread::get_id());
    EXPECT_EQ(done.info->url, wide(server.url("/icons/7.png")));
    EXPECT_EQ(done.info->localPath, wide(path));
    EXPECT_EQ(readFile(path), body);
    EXPECT_EQ(listDir(dir.path()), std::set<std::string>{"7.png"});
}

TEST(ZefHttpDownloader, TransferFailuresLeaveNoFileAndKeepAnOldOne) {
    HttpTestServer server;
    HttpTestServer::Response dropped;
    dropped.drop = true;
    server.setResponse("/drop", dropped);
    server.setResponse("/big", {200, std::string(4096, 'b')});
    server.setResponse("/slow", {200, "late", 20s});
    server.setResponse("/error", {500, "oops"});
    Net::HttpLimits limits = quickLimits();
    // One byte less than the 4096-byte body of "/big", so that reply breaks the cap by the
    // smallest possible amount.
    limits.maxBodyBytes = 4095;
    // Overrides the five seconds of quickLimits(), so that "/slow" times out quickly instead of
    // taking up most of the run.
    limits.totalTimeoutMs = 400;
    Download::ZefHttpDownloader downloader(limits);

    for (const char* target : {"/missing", "/error", "/drop", "/big", "/slow"}) {
        SCOPED_TRACE(target);
        ZefTest::TempDir dir;
        writeFile(dir.file("old"), "old");
        auto recorder = std::make_shared<Recorder>();
        // Each failure is tried twice, once over an existing file and once at a free path: the
        // first must keep its content and the second must leave nothing behind.
        downloader.download(this, wide(server.url(target)), wide(dir.file("old")), 0, recordInto(recorder), nullptr);
        downloader.download(this, wide(server.url(target)), wide(dir.file("new")), 0, recordInto(recorder), nullptr);
        ASSERT_TRUE(recorder->waitFor(2));
        for (const Done& done : recorder->items()) EXPECT_EQ(done.state, Download::DownloadTransferFailed);
        EXPECT_EQ(readFile(dir.file("old")), "old");
        // Polls instead of checking once, since a temporary file may outlive the completion for a
        // moment.
        EXPECT_TRUE(waitForListing(dir.path(), {"old"}));
    }
}

TEST(ZefHttpDownloader, RefusedAddressesAndPathsFailWithoutARequest) {
    HttpTestServer server;
    server.setResponse("/f", {200, "data"});
    ZefTest::TempDir dir;
    boost::filesystem::create_directory(dir.file("folder"));
    Download::ZefHttpDownloader downloader(quickLimits());

    struct Case {
        std::string url, path;
        DownloadState state;
    };
    const std::string good = server.url("/f");
    const std::vector<Case> cases{
        {"ftp://127.0.0.1:" + std::to_string(server.port()) + "/f", dir.file("a"), Download::DownloadTransferFailed},
        {"file:///etc/hostname", dir.file("a"), Download::DownloadTransferFailed},
        {"", dir.file("a"), Download::DownloadTransferFailed},
        {good, "relative/a", Download::DownloadFileFailed},
        {good, dir.file("../a"), Download::DownloadFileFailed},
        {good, dir.file("./a"), Download::DownloadFileFailed},
        {good, dir.file("a/"), Download::DownloadFileFailed},
        {good, dir.file("nofolder/a"), Download::DownloadFileFailed},
    };
    auto recorder = std::make_shared<Recorder>();
    std::vector<unsigned> ids;
    for (const Case& c : cases) {
        ids.push_back(downloader.download(this, wide(c.url), wide(c.path), 0, recordInto(recorder), nullptr));
        // Even a task that is bound to fail gets a real id, and its failure comes through the
        // callback rather than the return value.
        EXPECT_NE(ids.back(), 0u);
    }
    ASSERT_TRUE(recorder->waitFor(cases.size()));
    for (const Done& done : recorder->items()) {
        // Completions may arrive in another order than the calls, so the id is looked up to find
        // the case. An unknown id gives an index equal to cases.size(), which the next line
        // catches.
        const size_t index = static_cast<size_t>(std::find(ids.begin(), ids.end(), done.id) - ids.begin());
        ASSERT_LT(index, cases.size());
        EXPECT_EQ(done.state, cases[index].state) << cases[index].url << " -> " << cases[index].path;
        EXPECT_NE(done.thread, std::this_thread::get_id());
    }
    // The bad paths were paired with a working address, so an empty request list shows that the
    // path is checked, and its folder tried, before anything is sent.
    EXPECT_TRUE(server.requests().empty());
    EXPECT_EQ(listDir(dir.path()), std::set<std::string>{"folder"});

    // A folder at the path cannot be replaced: the transfer ran, the file step failed.
    downloader.download(this, wide(good), wide(dir.file("folder")), 0, recordInto(recorder), nullptr);
    // The recorder keeps its earlier items, so with eight cases above this waits for a ninth,
    // which is then the last one.
    ASSERT_TRUE(recorder->waitFor(cases.size() + 1));
    EXPECT_EQ(recorder->items().back().state, Download::DownloadFileFailed);
    EXPECT_TRUE(waitForListing(dir.path(), {"folder"}));
}

TEST(ZefHttpDownloader, CancelledOwnerGetsNothingOthersGoOn) {
    HttpTestServer server;
    server.setResponse("/a", {200, "aaaa", 300ms});
    server.setResponse("/b", {200, "bbbb", 300ms});
    ZefTest::TempDir dir;
    Download::ZefHttpDownloader downloader(quickLimits());
    // Only the addresses of these two variables matter; they serve as distinct owner keys.
    int ownerA = 0;
    int ownerB = 0;
    auto forA = std::make_shared<Recorder>();
    auto forB = std::make_shared<Recorder>();

    downloader.download(&ownerA, wide(server.url("/a")), wide(dir.file("a")), 0, recordInto(forA), nullptr);
    downloader.download(&ownerB, wide(server.url("/b")), wide(dir.file("b")), 0, recordInto(forB), nullptr);
    // Both requests must be in flight before the cancel, otherwise the test could pass by dropping
    // a task that had never started.
    ASSERT_TRUE(server.waitForRequests(2, 10s));
    downloader.cancelTasksOf(&ownerA);

    ASSERT_TRUE(forB->waitFor(1));
    EXPECT_EQ(forB->items()[0].state, Download::DownloadSuccess);
    // A later task of B runs after A's reply would have: still nothing for A.
    downloader.download(&ownerB, wide(server.url("/b")), wide(dir.file("b2")), 0, recordInto(forB), nullptr);
    ASSERT_TRUE(forB->waitFor(2));
    EXPECT_EQ(forA->size(), 0u);
    EXPECT_TRUE(waitForListing(dir.path(), {"b", "b2"}));
}

// From inside a completion: no wait for itself, and the owner can start again.
TEST(ZefHttpDownloader, CompletionMayCancelAndRestartItsOwner) {
    HttpTestServer server;
    server.setResponse("/f", {200, "data"});
    ZefTest::TempDir dir;
    Download::ZefHttpDownloader downloader(quickLimits());
    auto recorder = std::make_shared<Recorder>();
    int owner = 0;
    downloader.download(&owner, wide(server.url("/f")), wide(dir.file("one")), 0,
                        [&](unsigned, DownloadState, std::shared_ptr<Download::TaskInfo>) {
                            // This runs inside a completion of the same owner. A cancel that
                            // waited for running completions would wait for itself here, and one
                            // that barred the owner for good would make the next download fail.
                            downloader.cancelTasksOf(&owner);
                            downloader.download(&owner, wide(server.url("/f")), wide(dir.file("two")), 0,
                                                recordInto(recorder), nullptr);
                        },
                        nullptr);
    // Only the second download writes to the recorder, so this wait covers the whole chain: first
    // transfer, cancel, restart, second transfer.
    ASSERT_TRUE(recorder->waitFor(1));
    EXPECT_EQ(recorder->items()[0].state, Download::DownloadSuccess);
    EXPECT_EQ(readFile(dir.file("two")), "data");
}

TEST(ZefHttpDownloader, AtMostEightRunAndTheRestWaitInOrder) {
    HttpTestServer server;
    server.setResponse("/slow", {200, "s", 20s});
    server.setResponse("/f1", {200, "1"});
    server.setResponse("/f2", {200, "2"});
    ZefTest::TempDir dir;
    Download::ZefHttpDownloader downloader(quickLimits());
    // Eight separate owners, so that cancelling one frees exactly one slot and leaves the other
    // seven busy.
    int owners[8] = {};
    auto slow = std::make_shared<Recorder>();
    for (int i = 0; i < 8; ++i) {
        downloader.download(&owners[i], wide(server.url("/slow")), wide(dir.file("s" + std::to_string(i))), 0,
                            recordInto(slow), nullptr);
    }
    ASSERT_TRUE(server.waitForRequests(8, 10s));
    auto fast = std::make_shared<Recorder>();
    int other = 0;
    downloader.download(&other, wide(server.url("/f1")), wide(dir.file("f1")), 0, recordInto(fast), nullptr);
    downloader.download(&other, wide(server.url("/f2")), wide(dir.file("f2")), 0, recordInto(fast), nullptr);
    // The two quick tasks would finish almost at once if they were started, so half a second of
    // silence shows they are waiting for a slot.
    EXPECT_FALSE(fast->waitFor(1, 500ms));
    EXPECT_EQ(server.requests().size(), 8u);

    downloader.cancelTasksOf(&owners[0]);  // one slot frees: the two go one after the other
    ASSERT_TRUE(fast->waitFor(2));
    const auto requests = server.requests();
    // Eight slow requests plus the two quick ones. With a single free slot "/f2" can start only
    // after "/f1" has ended, so the server's order reflects the queue's order.
    ASSERT_EQ(requests.size(), 10u);
    EXPECT_EQ(requests[8].path, "/f1");
    EXPECT_EQ(requests[9].path, "/f2");
    EXPECT_EQ(slow->size(), 0u);
}

TEST(ZefHttpDownloader, StopDropsEverythingAndRefusesMore) {
    HttpTestServer server;
    server.setResponse("/slow", {200, "s", 20s});
    ZefTest::TempDir dir;
    auto recorder = std::make_shared<Recorder>();
    {
        Download::ZefHttpDownloader downloader(quickLimits());
        // Two more than can run at once, so the stop meets running tasks as well as waiting ones.
        for (int i = 0; i < 10; ++i) {
            downloader.download(this, wide(server.url("/slow")), wide(dir.file(std::to_string(i))), 0,
                                recordInto(recorder), nullptr);
        }
        downloader.download(this, L"ftp://x/", wide(dir.file("refused")), 0, recordInto(recorder), nullptr);
        ASSERT_TRUE(server.waitForRequests(8, 10s));
        downloader.stop();
        EXPECT_EQ(downloader.download(this, wide(server.url("/slow")), wide(dir.file("late")), 0,
                                      recordInto(recorder), nullptr),
                  0u);
        // Whatever was not yet handed over is dropped with the stop.
        const size_t seen = recorder->size();
        // Only the refused ftp task can have completed before the stop, since the other replies
        // take 20 seconds; whether it did is a race, so zero and one are both right.
        EXPECT_LE(seen, 1u);
        // Checked once without polling: by the time stop() returns, the temporary files of the
        // running transfers must be gone.
        EXPECT_EQ(listDir(dir.path()), std::set<std::string>{});
    }
}

TEST(ZefHttpDownloader, HostRegistersAndStopsIt) {
    HttpTestServer server;
    server.setResponse("/f", {200, "data"});
    ZefTest::TestHost host;
    std::shared_ptr<Download::IZefHttpDownloader> downloader = getHttpDownloader();
    ASSERT_TRUE(downloader);
    EXPECT_EQ(downloader, getHttpDownloader());

    ZefTest::TempDir dir;
    auto recorder = std::make_shared<Recorder>();
    downloader->download(this, wide(server.url("/f")), wide(dir.file("f")), 0, recordInto(recorder), nullptr);
    ASSERT_TRUE(recorder->waitFor(1));
    EXPECT_EQ(recorder->items()[0].state, Download::DownloadSuccess);

    // The test's own pointer keeps the downloader object alive past the host's stop, so the next
    // call reaches a stopped downloader and must return 0.
    host.host().stop();
    EXPECT_EQ(downloader->download(this, wide(server.url("/f")), wide(dir.file("g")), 0, recordInto(recorder), nullptr),
              0u);
}

}  // namespace
