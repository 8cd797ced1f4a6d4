/*
 * Runs image uploads and downloads against a local HTTP server and checks what reaches the server,
 * the disk and the callbacks. A typical test makes a temporary folder and sample images, sets up a
 * transfer, hangs recording callbacks on it, starts it and waits on the recorder, because results
 * arrive on another thread. That a callback does not come is shown by waiting for a later or
 * slower transfer to finish first. The image check is tested directly, without a network, and the
 * last test covers the test server's own reading of chunked bodies.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio.hpp>
#include <boost/filesystem.hpp>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <thread>

#include "host/basekit/StringUtil.h"
#include "host/filetransfer/ImageCheck.h"
#include "host/filetransfer/ImageDownloader.h"
#include "host/filetransfer/ImageUploader.h"
#include "tests/host/filetransfer/ImageSamples.h"
#include "tests/support/EventRecorder.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/LogCapture.h"
#include "tests/support/Multipart.h"
#include "tests/support/TempDir.h"

namespace {

using namespace std::chrono_literals;
using FileSender::ImageCheck;
using FileSender::ImageFormat;
using ZefTest::HttpTestServer;

// Distinctive enough to search for: the upload must send it in its form, but it may not turn up in
// the log or in a download's request.
const char* const kToken = "tok-3b9f1c0e-SECRET";
// 64 hex digits, the second half in capitals, so an id that is folded to one case on its way would
// not compare equal.
const std::string kFileId = "00112233445566778899aabbccddeeff00112233445566778899AABBCCDDEEFF";

std::wstring wide(const std::string& text) { return ZefUtils::Utf8ToWide(text); }

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The temporary stream closes at the end of the statement, so the whole file is on disk before the
// next line reads it.
void writeFile(const std::string& path, const std::string& data) { std::ofstream(path, std::ios::binary) << data; }

std::set<std::string> listDir(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : boost::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

// Temporary files go with the transfer's last holder on the library's worker.
bool waitForListing(const std::string& dir, const std::set<std::string>& expected) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    // The listing must match exactly: a leftover temporary file keeps the loop going just as a
    // missing file does, until the deadline turns it into a failure.
    while (listDir(dir) != expected) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::yield();
    }
    return true;
}

FileSender::UserInfo userBlock() {
    FileSender::UserInfo user;
    // Zeroing comes first so that the text fields not set below are empty strings. Each text
    // copied in must fit its field together with its terminator, since strcpy checks no length.
    std::memset(&user, 0, sizeof(user));
    user.userID = 123456789012ull;
    std::strcpy(user.userToken, kToken);
    std::strcpy(user.fixedText1, "4");
    user.fixedValue = 5;
    std::strcpy(user.appVersion, "3.7.1.204");
    std::strcpy(user.fixedText2, "null");
    return user;
}

// What the callbacks saw: "finish" or "error", on which thread, with the transfer's values.
struct Call {
    std::string kind;
    std::thread::id thread;
    std::string fileid;
    std::wstring path;
    uint64_t processed;
    uint64_t total;
};
using Calls = ZefTest::EventRecorder<Call>;

void attach(FileTransferImpl& transfer, const std::shared_ptr<Calls>& calls) {
    auto record = [calls](const char* kind) {
        // The values are copied out while the callback runs, so a test can look at them after the
        // transfer is gone. The captured shared pointer keeps the recorder alive for as long as
        // the callback exists.
        return [calls, kind](const IFileTransfer* t) {
            calls->add(Call{kind, std::this_thread::get_id(), t->fileid(), t->filePath(), t->processed(), t->total()});
        };
    };
    // Progress is deliberately not recorded, so that waiting for one call means waiting for one
    // outcome.
    transfer.setOnProgressCallback([](const IFileTransfer*) {});
    transfer.setOnErrorCallback(record("error"));
    transfer.setOnFinishCallback(record("finish"));
}

// ---------------------------------------------------------------------------------------------

TEST(ImageCheck, TableOverRealFiles) {
    using namespace ImageSamples;
    ZefTest::TempDir dir;
    struct Case {
        std::string name;
        std::string data;
        ImageFormat format;  // None: refused
        uint32_t width, height;
    };
    // The extension matters only when it names an image kind: any.bin and noext take whatever the
    // content is, while a PNG called png.jpg is refused. A side may be 1 to 8192 pixels, so 8192
    // passes and 8193 and 0 do not.
    const std::vector<Case> cases{
        {"base.jpg", jpeg(640, 480), ImageFormat::Jpeg, 640, 480},
        {"prog.jpeg", jpeg(8192, 1, 0xC2), ImageFormat::Jpeg, 8192, 1},
        {"exif.JPG", jpeg(33, 44, 0xC0, true), ImageFormat::Jpeg, 33, 44},
        {"pic.png", png(1, 8192), ImageFormat::Png, 1, 8192},
        {"old.gif", gif("GIF87a", 16, 9), ImageFormat::Gif, 16, 9},
        {"new.gif", gif("GIF89a", 300, 200), ImageFormat::Gif, 300, 200},
        {"any.bin", png(5, 6), ImageFormat::Png, 5, 6},
        {"noext", gif("GIF89a", 7, 8), ImageFormat::Gif, 7, 8},
        {"text.jpg", "just some text, not a picture", ImageFormat::None, 0, 0},
        {"png.jpg", png(10, 10), ImageFormat::None, 0, 0},
        {"jpeg.gif", jpeg(10, 10), ImageFormat::None, 0, 0},
        {"nosof.jpg", jpeg(10, 10, 0), ImageFormat::None, 0, 0},
        {"cut.jpg", jpeg(10, 10).substr(0, 20), ImageFormat::None, 0, 0},
        {"zero.png", png(0, 10), ImageFormat::None, 0, 0},
        {"zeroh.jpg", jpeg(10, 0), ImageFormat::None, 0, 0},
        {"wide.gif", gif("GIF89a", 8193, 1), ImageFormat::None, 0, 0},
        {"tall.png", png(1, 8193), ImageFormat::None, 0, 0},
        {"huge.png", png(0xFFFFFFFFu, 1), ImageFormat::None, 0, 0},
        {"gif88.gif", gif("GIF88a", 1, 1), ImageFormat::None, 0, 0},
        {"empty.png", "", ImageFormat::None, 0, 0},
    };
    for (const Case& c : cases) {
        writeFile(dir.file(c.name), c.data);
        FileSender::ImageInfo info;
        const bool ok = ImageCheck::checkFile(dir.file(c.name), std::string(), &info);
        EXPECT_EQ(ok, c.format != ImageFormat::None) << c.name;
        // A refusal also leaves no partial result. The header of wide.gif can be read as 8193 by
        // 1, yet format, width and height must stay at None and zero.
        EXPECT_EQ(info.format, c.format) << c.name;
        EXPECT_EQ(info.width, c.width) << c.name;
        EXPECT_EQ(info.height, c.height) << c.name;
    }

    // The size cap counts the whole file, whatever its header says.
    const std::string atCap = jpeg(10, 10, 0xC0, false, ImageCheck::kMaxFileBytes - jpeg(10, 10, 0xC0, false, 0).size());
    ASSERT_EQ(atCap.size(), ImageCheck::kMaxFileBytes);
    writeFile(dir.file("cap.jpg"), atCap);
    writeFile(dir.file("over.jpg"), atCap + "x");
    std::string content;
    EXPECT_TRUE(ImageCheck::checkFile(dir.file("cap.jpg"), std::string(), nullptr, &content));
    EXPECT_EQ(content, atCap);
    EXPECT_FALSE(ImageCheck::checkFile(dir.file("over.jpg")));
    EXPECT_FALSE(ImageCheck::readFile(dir.file("over.jpg"), content));
    // The text still held the file at the cap from the check above, so a failed read has to clear
    // it and not just leave it alone.
    EXPECT_TRUE(content.empty());
    // Read to the end whatever size the system reports: files under /proc report none.
    std::ifstream environ("/proc/self/environ", std::ios::binary);
    const std::string expected{std::istreambuf_iterator<char>(environ), std::istreambuf_iterator<char>()};
    // Guards the comparison below: with a nearly empty environment, a read that returned nothing
    // or very little could pass unnoticed.
    ASSERT_GT(expected.size(), 64u);
    EXPECT_TRUE(ImageCheck::readFile("/proc/self/environ", content));
    EXPECT_EQ(content, expected);

    // Not regular files, or nothing at all.
    boost::filesystem::create_directory(dir.file("folder.jpg"));
    // Opening a FIFO for reading waits for a writer, and none ever comes here. A check that opened
    // it in the ordinary way would hang the test, not fail it.
    ASSERT_EQ(::mkfifo(dir.file("fifo.png").c_str(), 0600), 0);
    for (const char* name : {"folder.jpg", "fifo.png", "missing.png"}) EXPECT_FALSE(ImageCheck::checkFile(dir.file(name))) << name;

    // The name checked for its extension may differ from the file read (a temporary file).
    writeFile(dir.file("tmp-XXXX"), png(3, 3));
    // The same PNG bytes pass or fail by the second name alone. The file's own name has no image
    // extension and would have allowed either.
    EXPECT_TRUE(ImageCheck::checkFile(dir.file("tmp-XXXX"), "/x/avatar.png"));
    EXPECT_FALSE(ImageCheck::checkFile(dir.file("tmp-XXXX"), "/x/avatar.jpg"));
}

TEST(ImageCheck, AcceptDownloadReplacesThePathOnlyWithAPassingImage) {
    using namespace ImageSamples;
    ZefTest::TempDir dir;
    struct Case {
        const char* name;
        std::string body;
        bool accepted;
    };
    const Case cases[] = {
        {"good.jpg", jpeg(20, 10), true},
        {"png.jpg", png(20, 10), false},
        {"text.jpg", "<html>", false},
        {"good.png", png(20, 10), true},
    };
    for (const Case& c : cases) {
        const std::string path = dir.file(c.name);
        writeFile(path, "old");
        // The new content waits beside the old file. It is judged by the final name, not by its
        // own .part ending: the PNG for png.jpg is a proper picture and is still refused. The
        // .part file goes in both outcomes.
        writeFile(path + ".part", c.body);
        EXPECT_EQ(ImageCheck::acceptDownload(path + ".part", path), c.accepted) << c.name;
        EXPECT_EQ(readFile(path), c.accepted ? c.body : std::string("old")) << c.name;
        EXPECT_FALSE(boost::filesystem::exists(path + ".part")) << c.name;
    }
    // With nothing downloaded the call fails and must not create an empty file at the final path.
    EXPECT_FALSE(ImageCheck::acceptDownload(dir.file("none.part"), dir.file("none.jpg")));
    EXPECT_FALSE(boost::filesystem::exists(dir.file("none.jpg")));
}

// ---------------------------------------------------------------------------------------------

TEST(ImageUploader, SendsTheBlockAndBothFilesAndReportsTheFileId) {
    HttpTestServer server;
    server.setResponse("/upload", {200, "{\"fileid\": \"" + kFileId + "\"}", 100ms, "application/json"});
    ZefTest::TempDir dir;
    // Large enough for the client to ask for "100 Continue".
    const std::string picture = ImageSamples::jpeg(800, 600, 0xC0, true, 2 * 1024 * 1024);
    const std::string thumbnail = ImageSamples::png(64, 48);
    writeFile(dir.file("me.jpg"), picture);
    writeFile(dir.file("me_small.png"), thumbnail);

    ZefTest::LogCapture log;
    auto calls = std::make_shared<Calls>();
    ImageUploader uploader(userBlock(), server.url("/upload"));
    uploader.setFileSource(FileSender::From(3));
    uploader.setFileType(FileSender::Type(1));
    uploader.setFilePath(wide(dir.file("me.jpg")));
    uploader.setThumbnailPath(wide(dir.file("me_small.png")));
    attach(uploader, calls);
    // The reply is held back for 100 ms, so the flag is cleared before the finish callback runs,
    // unless start() itself waits for the transfer or calls back from within.
    std::atomic<bool> inStart{true};
    // Set after attach, so it takes the place of the finish callback from there and one finish
    // still makes one entry.
    uploader.setOnFinishCallback([&, calls](const IFileTransfer* t) {
        EXPECT_FALSE(inStart.load());
        calls->add(Call{"finish", std::this_thread::get_id(), t->fileid(), t->filePath(), t->processed(), t->total()});
    });
    ASSERT_TRUE(uploader.start());
    inStart = false;
    EXPECT_FALSE(uploader.start());  // once only

    ASSERT_TRUE(calls->waitFor(1));
    const Call call = calls->items()[0];
    EXPECT_EQ(call.kind, "finish");
    EXPECT_NE(call.thread, std::this_thread::get_id());
    EXPECT_EQ(call.fileid, kFileId);
    EXPECT_EQ(call.path, wide(dir.file("me.jpg")));
    EXPECT_EQ(call.processed, call.total);
    // The totals count the bytes of the two files only. Form fields and multipart boundaries are
    // not part of them.
    EXPECT_EQ(call.total, picture.size() + thumbnail.size());
    EXPECT_EQ(uploader.fileid(), kFileId);

    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    const HttpTestServer::Request& request = requests[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/upload");
    EXPECT_EQ(request.header("Expect"), "100-continue");
    const auto parts = ZefTest::splitMultipart(request.header("Content-Type"), request.body);
    ASSERT_FALSE(parts.empty());
    // The first six fields come from the user block with numbers written in decimal; source and
    // type come from the setters above.
    const std::vector<std::pair<std::string, std::string>> fields{
        {"userID", "123456789012"}, {"userToken", kToken}, {"fixedText1", "4"}, {"fixedValue", "5"},
        {"appVersion", "3.7.1.204"}, {"fixedText2", "null"}, {"source", "3"},    {"type", "1"},
    };
    for (const auto& field : fields) {
        const ZefTest::MultipartPart* part = ZefTest::findPart(parts, field.first);
        ASSERT_TRUE(part) << field.first;
        EXPECT_EQ(part->data, field.second) << field.first;
        // A part with a file name would be taken for a file by a server, so plain fields must have
        // none.
        EXPECT_TRUE(part->fileName.empty()) << field.first;
    }
    const ZefTest::MultipartPart* image = ZefTest::findPart(parts, "image");
    const ZefTest::MultipartPart* small = ZefTest::findPart(parts, "thumbnail");
    ASSERT_TRUE(image && small);
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print more than two megabytes of binary
    // data on a mismatch.
    EXPECT_TRUE(image->data == picture);
    EXPECT_EQ(image->fileName, "me.jpg");
    EXPECT_EQ(image->contentType, "image/jpeg");
    EXPECT_TRUE(small->data == thumbnail);
    EXPECT_EQ(small->contentType, "image/png");
    // Eight fields and two files make ten parts; an extra or repeated part would slip past the
    // lookups by name.
    EXPECT_EQ(parts.size(), fields.size() + 2);

    for (const auto& line : log.lines()) EXPECT_EQ(line.message.find(kToken), std::string::npos) << line.message;
}

TEST(ImageUploader, EveryBadReplyEndsInOneError) {
    HttpTestServer server;
    HttpTestServer::Response dropped;
    dropped.drop = true;
    // Each reply has one fault and is otherwise as good as possible. This one carries a usable id,
    // so only its status can fail it; "abcz" has one letter that is no hex digit, and 1234 is a
    // JSON number where a string is needed.
    server.setResponse("/500", {500, "{\"fileid\": \"abcd\"}"});
    server.setResponse("/json", {200, "{\"fileid\": "});
    server.setResponse("/missing", {200, "{\"id\": \"abcd\"}"});
    server.setResponse("/nothex", {200, "{\"fileid\": \"abcz\"}"});
    server.setResponse("/number", {200, "{\"fileid\": 1234}"});
    server.setResponse("/empty", {200, "{\"fileid\": \"\"}"});
    // The id itself is fine here. The reply must fail for its arrays nested 1000 deep, which a
    // recursive parser without a depth limit would follow all the way down.
    server.setResponse("/deep", {200, "{\"fileid\": \"ab\", \"x\": " + std::string(1000, '[') + std::string(1000, ']') + "}"});
    server.setResponse("/drop", dropped);
    ZefTest::TempDir dir;
    writeFile(dir.file("a.gif"), ImageSamples::gif("GIF89a", 10, 10));

    const std::vector<std::string> paths{"/500",   "/json", "/missing", "/nothex",
                                         "/number", "/empty", "/deep",   "/drop"};
    // One recorder per upload, so that a second call for one of them cannot be hidden by a missing
    // call for another.
    std::vector<std::shared_ptr<Calls>> calls;
    std::vector<std::unique_ptr<ImageUploader>> uploaders;
    for (const std::string& path : paths) {
        calls.push_back(std::make_shared<Calls>());
        uploaders.push_back(std::make_unique<ImageUploader>(userBlock(), server.url(path)));
        uploaders.back()->setFilePath(wide(dir.file("a.gif")));
        attach(*uploaders.back(), calls.back());
        ASSERT_TRUE(uploaders.back()->start()) << path;
    }
    for (size_t i = 0; i < paths.size(); ++i) ASSERT_TRUE(calls[i]->waitFor(1)) << paths[i];
    // A later success runs its callback after any second call of the ones above.
    server.setResponse("/ok", {200, "{\"fileid\": \"ab\"}"});
    auto last = std::make_shared<Calls>();
    ImageUploader good(userBlock(), server.url("/ok"));
    good.setFilePath(wide(dir.file("a.gif")));
    attach(good, last);
    ASSERT_TRUE(good.start());
    ASSERT_TRUE(last->waitFor(1));
    EXPECT_EQ(last->items()[0].kind, "finish");
    for (size_t i = 0; i < paths.size(); ++i) {
        // Exactly one call: a failure seen at two stages, such as a dropped connection followed by
        // an empty reply, must not be reported twice.
        ASSERT_EQ(calls[i]->size(), 1u) << paths[i];
        EXPECT_EQ(calls[i]->items()[0].kind, "error") << paths[i];
        EXPECT_TRUE(uploaders[i]->fileid().empty()) << paths[i];
    }
}

TEST(ImageUploader, RefusedStartsSendNothingAndCallNothing) {
    HttpTestServer server;
    server.setResponse("/upload", {200, "{\"fileid\": \"ab\"}"});
    ZefTest::TempDir dir;
    writeFile(dir.file("ok.jpg"), ImageSamples::jpeg(10, 10));
    writeFile(dir.file("fake.jpg"), ImageSamples::png(10, 10));
    writeFile(dir.file("text.png"), "hello");

    struct Case {
        std::string server, file, thumbnail;
    };
    // Each row is wrong in one place and good in the rest, so its refusal can have only that
    // cause. In the fourth row the picture is good and the thumbnail alone stops the upload.
    const std::vector<Case> cases{
        {server.url("/upload"), dir.file("fake.jpg"), ""},
        {server.url("/upload"), dir.file("missing.jpg"), ""},
        {server.url("/upload"), dir.path(), ""},
        {server.url("/upload"), dir.file("ok.jpg"), dir.file("text.png")},
        {server.url("/upload"), "", ""},
        {"ftp://127.0.0.1/upload", dir.file("ok.jpg"), ""},
        {"", dir.file("ok.jpg"), ""},
    };
    // Shared by the refused uploads and the good one at the end, so a stray call from any of them
    // would raise the count above 1.
    auto calls = std::make_shared<Calls>();
    for (const Case& c : cases) {
        ImageUploader uploader(userBlock(), c.server);
        uploader.setFilePath(wide(c.file));
        if (!c.thumbnail.empty()) uploader.setThumbnailPath(wide(c.thumbnail));
        attach(uploader, calls);
        EXPECT_FALSE(uploader.start()) << c.server << " " << c.file;
    }
    // The callback thread has run everything posted before this upload's finish.
    ImageUploader good(userBlock(), server.url("/upload"));
    good.setFilePath(wide(dir.file("ok.jpg")));
    attach(good, calls);
    ASSERT_TRUE(good.start());
    ASSERT_TRUE(calls->waitFor(1));
    EXPECT_EQ(calls->size(), 1u);
    EXPECT_EQ(calls->items()[0].kind, "finish");
    // The one request belongs to the good upload, so the refused ones were stopped before anything
    // was sent.
    EXPECT_EQ(server.requests().size(), 1u);
}

// ---------------------------------------------------------------------------------------------

TEST(ImageDownloader, DelayedImageAppearsWholeAfterTheFinish) {
    HttpTestServer server;
    // The bytes after the PNG are ignored by the check but make the body large, so a file that is
    // put in place before it is complete would show a shorter size.
    const std::string body = ImageSamples::png(120, 90) + std::string(300000, 'p');
    server.setResponse("/avatar/" + kFileId, {200, body, 300ms, "image/png"});
    ZefTest::TempDir dir;
    const std::string path = dir.file("avatar.png");
    writeFile(path, "old");

    auto calls = std::make_shared<Calls>();
    ImageDownloader downloader(userBlock(), server.url("/avatar/"));
    downloader.setFileid(kFileId);
    downloader.setFilePath(wide(path));
    downloader.setOriginal(false);
    attach(downloader, calls);
    downloader.setOnFinishCallback([&, calls](const IFileTransfer* t) {
        // The finished file must already be at its path when the callback runs, because an owner
        // will open it from there.
        EXPECT_EQ(readFile(path).size(), body.size());
        calls->add(Call{"finish", std::this_thread::get_id(), t->fileid(), t->filePath(), t->processed(), t->total()});
    });
    ASSERT_TRUE(downloader.start());
    ASSERT_TRUE(server.waitForRequests(1, 10s));
    // The request has arrived but its answer is held for 300 ms. The old picture must still be
    // there, which rules out opening the target for writing at the start.
    EXPECT_EQ(readFile(path), "old");
    ASSERT_TRUE(calls->waitFor(1));
    const Call call = calls->items()[0];
    EXPECT_EQ(call.kind, "finish");
    EXPECT_NE(call.thread, std::this_thread::get_id());
    EXPECT_EQ(call.fileid, kFileId);
    EXPECT_EQ(call.path, wide(path));
    EXPECT_EQ(call.processed, body.size());
    EXPECT_EQ(call.total, body.size());
    EXPECT_TRUE(readFile(path) == body);
    // No temporary file may remain beside the picture once the finish has been reported.
    EXPECT_EQ(listDir(dir.path()), std::set<std::string>{"avatar.png"});

    const auto request = server.requests()[0];
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.target, "/avatar/" + kFileId);
    EXPECT_EQ(request.target.find(kToken), std::string::npos);
    for (const auto& header : request.headers) EXPECT_EQ(header.second.find(kToken), std::string::npos);
}

TEST(ImageDownloader, FailuresLeaveNoNewFile) {
    HttpTestServer server;
    server.setResponse("/d/text", {200, "this is no picture"});
    server.setResponse("/d/wrongkind", {200, ImageSamples::jpeg(10, 10)});  // a JPEG for a .png
    // Starts as a valid PNG, so it is the size that fails it: the padding alone is as large as the
    // cap, and the picture comes on top.
    server.setResponse("/d/big", {200, ImageSamples::png(10, 10) + std::string(ImageCheck::kMaxFileBytes, 'x')});
    server.setResponse("/d/slow", {200, ImageSamples::png(10, 10), 20s});
    server.setResponse("/d/error", {503, ImageSamples::png(10, 10)});

    for (const char* id : {"missing", "text", "wrongkind", "big", "slow", "error"}) {
        SCOPED_TRACE(id);
        ZefTest::TempDir dir;
        writeFile(dir.file("old.png"), "old");
        auto calls = std::make_shared<Calls>();
        std::vector<std::unique_ptr<ImageDownloader>> downloads;
        // Every failure is tried on a path that has a file and on one that has none: the first
        // must keep its content, the second must stay absent.
        for (const char* name : {"old.png", "new.png"}) {
            downloads.push_back(std::make_unique<ImageDownloader>(userBlock(), server.url("/d/")));
            Net::HttpLimits limits;
            // The slow answer would take 20 seconds, so its error can come only from this limit.
            // The other replies come without a delay and fail for their own reasons.
            limits.totalTimeoutMs = 400;
            downloads.back()->setHttpLimits(limits);
            downloads.back()->setFileid(id);
            downloads.back()->setFilePath(wide(dir.file(name)));
            attach(*downloads.back(), calls);
            // The start succeeds because these faults show only once the server has answered or
            // the time is up.
            EXPECT_TRUE(downloads.back()->start());
        }
        ASSERT_TRUE(calls->waitFor(2));
        for (const Call& call : calls->items()) EXPECT_EQ(call.kind, "error");
        EXPECT_EQ(readFile(dir.file("old.png")), "old");
        EXPECT_TRUE(waitForListing(dir.path(), {"old.png"}));
    }
}

TEST(ImageDownloader, RefusedIdsAndPathsReportAnErrorWithoutARequest) {
    HttpTestServer server;
    ZefTest::TempDir dir;
    struct Case {
        std::string id, path;
    };
    // The id becomes part of the request's address, so characters that would change its path or
    // begin a query are refused, as are an empty and an overlong id. The last row group has a good
    // id and a bad target: a relative path, one that climbs out with "..", and one in a folder
    // that does not exist.
    const std::vector<Case> cases{
        {"a/b", dir.file("x.png")}, {"..", dir.file("x.png")},  {"x?y", dir.file("x.png")},
        {"%2F", dir.file("x.png")}, {"", dir.file("x.png")},    {std::string(129, 'a'), dir.file("x.png")},
        {"abc", "x.png"},           {"abc", dir.file("../x.png")}, {"abc", dir.file("nofolder/x.png")},
    };
    auto calls = std::make_shared<Calls>();
    const std::thread::id testThread = std::this_thread::get_id();
    std::vector<std::unique_ptr<ImageDownloader>> downloads;
    for (const Case& c : cases) {
        downloads.push_back(std::make_unique<ImageDownloader>(userBlock(), server.url("/d/")));
        downloads.back()->setFileid(c.id);
        downloads.back()->setFilePath(wide(c.path));
        attach(*downloads.back(), calls);
        downloads.back()->setOnErrorCallback([testThread, calls](const IFileTransfer*) {
            // Never inside start(), which runs on the test's thread.
            EXPECT_NE(std::this_thread::get_id(), testThread);
            calls->add(Call{"error", std::this_thread::get_id(), "", L"", 0, 0});
        });
        // Unlike an upload, a refused download does both: start() returns false and the error
        // callback still comes, later and on another thread. A caller that handles both would
        // handle the failure twice.
        EXPECT_FALSE(downloads.back()->start()) << c.id << " " << c.path;
    }
    ASSERT_TRUE(calls->waitFor(cases.size()));
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(listDir(dir.path()).empty());
}

// ---------------------------------------------------------------------------------------------

TEST(FileTransfer, StopMidTransferSilencesIt) {
    HttpTestServer server;
    // The stopped download would be answered after 300 ms and the other after 400 ms, so the
    // other's finish marks a moment when a wrongly delivered call should already have been
    // recorded.
    server.setResponse("/d/slow", {200, ImageSamples::gif("GIF89a", 2, 2), 300ms});
    server.setResponse("/d/fast", {200, ImageSamples::gif("GIF89a", 2, 2), 400ms});
    ZefTest::TempDir dir;
    auto calls = std::make_shared<Calls>();
    ImageDownloader stopped(userBlock(), server.url("/d/"));
    stopped.setFileid("slow");
    stopped.setFilePath(wide(dir.file("a.gif")));
    attach(stopped, calls);
    ImageDownloader other(userBlock(), server.url("/d/"));
    other.setFileid("fast");
    other.setFilePath(wide(dir.file("b.gif")));
    auto otherCalls = std::make_shared<Calls>();
    attach(other, otherCalls);

    ASSERT_TRUE(stopped.start());
    ASSERT_TRUE(other.start());
    // Both requests must have reached the server first; otherwise stop() might only cancel a
    // transfer that had not been sent yet.
    ASSERT_TRUE(server.waitForRequests(2, 10s));
    stopped.stop();
    ASSERT_TRUE(otherCalls->waitFor(1));  // answered after the stopped one would have been
    EXPECT_EQ(otherCalls->items()[0].kind, "finish");
    EXPECT_EQ(calls->size(), 0u);
    // Neither the stopped picture nor its temporary file may remain.
    EXPECT_TRUE(waitForListing(dir.path(), {"b.gif"}));
    // Stopping is final: the same object cannot be started again.
    EXPECT_FALSE(stopped.start());
}

// The owner lets go of the transfer inside its own callback; the library must not touch it after.
TEST(FileTransfer, OwnerMayReleaseTheTransferInsideItsCallback) {
    HttpTestServer server;
    ZefTest::TempDir dir;
    // The mutex guards the pointer, which the test's thread reads while a callback on another
    // thread may be taking it away.
    struct Owner {
        std::mutex mutex;
        std::shared_ptr<ImageDownloader> transfer;
    };
    auto done = std::make_shared<ZefTest::EventRecorder<std::string>>();
    std::vector<std::shared_ptr<Owner>> owners;
    for (const char* id : {"", "missing", "gone"}) {  // refused, 404, 404
        auto owner = std::make_shared<Owner>();
        owner->transfer = std::make_shared<ImageDownloader>(userBlock(), server.url("/d/"));
        owner->transfer->setFileid(id);
        owner->transfer->setFilePath(wide(dir.file("x.png")));
        // The transfer holds the callback and the owner holds the transfer, so a strong pointer
        // here would close a circle and keep both alive forever.
        std::weak_ptr<Owner> weak = owner;
        owner->transfer->setOnErrorCallback([weak, done](const IFileTransfer* t) {
            // Copied first, because the transfer behind the pointer may be gone after the release
            // below.
            const std::string fileid = t->fileid();
            if (auto held = weak.lock()) {
                std::shared_ptr<ImageDownloader> last;
                {
                    std::lock_guard<std::mutex> lock(held->mutex);
                    // Only the pointer is moved under the lock. The release comes after the lock
                    // has ended, so the transfer's destructor never runs with the mutex held.
                    last = std::move(held->transfer);
                }
                last.reset();  // destroys the transfer inside its callback
            }
            // This still uses what the callback captured after the transfer may have been
            // destroyed, so the library has to run the callback from an object that outlives the
            // transfer.
            done->add(fileid);
        });
        owners.push_back(owner);
    }
    for (auto& owner : owners) {
        std::shared_ptr<ImageDownloader> transfer;
        {
            std::lock_guard<std::mutex> lock(owner->mutex);
            // This second reference keeps the transfer alive until start() has returned, even if
            // the callback drops the owner's reference in the meantime.
            transfer = owner->transfer;
        }
        transfer->start();
    }
    ASSERT_TRUE(done->waitFor(3));
    for (auto& owner : owners) {
        std::lock_guard<std::mutex> lock(owner->mutex);
        EXPECT_FALSE(owner->transfer);
    }
}

// ---------------------------------------------------------------------------------------------

TEST(HttpTestServer, ReadsChunkedBodies) {
    HttpTestServer server;
    server.setResponse("/c", {200, "ok"});
    // A raw socket is used so that the chunks go out exactly as written below. The calls block, so
    // the context never has to be run.
    boost::asio::io_context io;
    boost::asio::ip::tcp::socket socket(io);
    socket.connect({boost::asio::ip::make_address("127.0.0.1"), server.port()});
    const std::string big(70000, 'q');  // a chunk above the header buffer's size
    std::ostringstream chunkSize;
    // Chunk sizes are hexadecimal: 70000 is sent as 11170.
    chunkSize << std::hex << big.size();
    // The second chunk has an extension after its size, and a trailer line follows the closing
    // chunk of size 0. Neither may end up in the body, which is the three chunks' data joined: 5,
    // 6 and 70000 bytes.
    const std::string request = "POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                                "5\r\nhello\r\n6;ext=1\r\n world\r\n" +
                                chunkSize.str() + "\r\n" + big + "\r\n0\r\nX-Trailer: 1\r\n\r\n";
    boost::asio::write(socket, boost::asio::buffer(request));
    ASSERT_TRUE(server.waitForRequests(1, 10s));
    const auto recorded = server.requests()[0];
    // Asked for in small letters although it was sent with capitals, since HTTP header names
    // ignore case.
    EXPECT_EQ(recorded.header("transfer-encoding"), "chunked");
    EXPECT_TRUE(recorded.body == "hello world" + big);
}

}  // namespace
