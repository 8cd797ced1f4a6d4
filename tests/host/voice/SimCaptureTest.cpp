/*
 * Runs capture streams against a simulated audio world whose time moves only when a test advances
 * the clock. Every 20 ms of that time a stream takes one block from the device's source, applies
 * gain and mute, passes it through the active filters by priority and then hands it to the data
 * handler. Recording filters and handlers write to a shared journal that the tests read back. The
 * later tests cover threads and lifetime: clearing a handler, releasing a stream and stopping the
 * host must each leave no callback running.
 */
#include <atomic>
#include <thread>

#include "host/basekit/TaskPool.h"
#include "host/voice/BlockProcessing.h"
#include "tests/host/voice/VoiceTestSupport.h"
#include "tests/support/TaskSync.h"

namespace VoiceTest {
namespace {

using ZefVoice::sim::Source;

TEST_F(VoiceWorldTest, FiltersSeeTheRecordAfterGainAndMute) {
    struct Case {
        const char* name;
        Source source;
        int gain;
        bool mute;
        int32_t peak;
        double levelMin, levelMax;
        // The gain a filter finds in the record, as a factor: 125 arrives as 1.25.
        float gainSeen;
    } cases[] = {
        {"square at 125", Source::square(), 125, false, 32767, 999.0, 1000.0, 1.25f},
        {"sine 1 kHz of 20000", Source::sine(1000.0, 20000), 100, false, 20000, 431.5, 431.7, 1.0f},
        // A muted block is silence at gain 0, whatever the software gain: nothing in it to turn up.
        {"muted sine", Source::sine(1000.0, 20000), 100, true, 0, 0.0, 0.0, 0.0f},
        {"muted square at 125", Source::square(), 125, true, 0, 0.0, 0.0, 0.0f},
    };
    // The level is a root mean square on a scale of 1000. A sine of peak 20000 has 20000 / sqrt(2)
    // = 14142, and 1000 * 14142 / 32768 is about 431.6. The square wave is clipped at 32767 by its
    // gain, which gives about 999.97.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        world->setSource(mic(), c.source);
        auto journal = std::make_shared<Journal>();
        auto cap = newCapture();
        ASSERT_TRUE(cap);
        ASSERT_TRUE(cap->setFormat(kRow7));
        cap->setGain(c.gain);
        cap->setMute(c.mute);
        ASSERT_TRUE(cap->addFilter(std::make_shared<RecordingFilter>("meter", journal, 10)));
        ASSERT_TRUE(cap->start(0));
        clock.advance(40ms);
        // Releasing the stream joins its thread, so the journal is complete when it is read.
        cap.reset();
        const auto seen = journal->of("meter");
        // 40 ms hold two blocks of 20 ms.
        ASSERT_EQ(seen.size(), 2u);
        for (const auto& s : seen) {
            EXPECT_EQ(s.info.peak, c.peak);
            EXPECT_GE(s.info.level, c.levelMin);
            EXPECT_LE(s.info.level, c.levelMax);
            EXPECT_FLOAT_EQ(s.info.gain, c.gainSeen);
        }
    }
}

TEST_F(VoiceWorldTest, EachTwentyMillisecondsMakeOneBlockThroughTheFiltersInOrderThenTheHandler) {
    world->setSource(mic(), Source::sine(440.0, 1000, 7));
    auto journal = std::make_shared<Journal>();
    // The stream gets a bare pointer to the handler. Declared before the stream, the handler is
    // destroyed after it and is still there for the last block.
    RecordingHandler handler(journal);
    auto cap = newCapture();
    cap->setFormat(kRow7);
    cap->setDataHandler(&handler);
    auto late = std::make_shared<RecordingFilter>("late", journal, 20);
    auto early1 = std::make_shared<RecordingFilter>("early1", journal, 10);
    auto early2 = std::make_shared<RecordingFilter>("early2", journal, 10);
    auto off = std::make_shared<RecordingFilter>("off", journal, 1, false);
    // Attached with the highest priority number first, so the order seen below comes from the
    // priorities and not from the calls. early1 and early2 share priority 10 and keep the order in
    // which they were attached.
    for (const auto& f : {late, early1, early2, off}) EXPECT_TRUE(cap->addFilter(f));
    EXPECT_FALSE(cap->addFilter(early1));  // already attached
    ASSERT_TRUE(cap->start(0));
    EXPECT_EQ(cap->getStatus(), ZefVoice::kStatusRunning);

    // One millisecond short of a full block, so nothing may be delivered yet.
    clock.advance(19ms);
    EXPECT_TRUE(journal->seen().empty());
    clock.advance(81ms);  // 100 ms since the start
    const auto seen = journal->seen();
    // Five blocks, each seen by three active filters and the handler. The inactive filter leaves
    // no entry.
    ASSERT_EQ(seen.size(), 20u);
    for (size_t i = 0; i < seen.size(); i += 4) {
        EXPECT_EQ(seen[i].who, "early1");
        EXPECT_EQ(seen[i + 1].who, "early2");
        EXPECT_EQ(seen[i + 2].who, "late");
        EXPECT_EQ(seen[i + 3].who, "handler");
        EXPECT_EQ(seen[i + 3].bytes, 960u);
        // The tag is the 7 given to the source, carried along with each block.
        EXPECT_EQ(seen[i + 3].tag, 7);
    }

    // Activity and priority changes reach the next block.
    off->setActivate(true);
    late->setPriority(0);
    clock.advance(20ms);
    const auto next = journal->seen();
    // The next block adds five entries, since off now takes part. late at priority 0 runs first
    // and off at 1 second, followed by the two at 10 and the handler.
    ASSERT_EQ(next.size(), 25u);
    EXPECT_EQ(next[20].who, "late");
    EXPECT_EQ(next[21].who, "off");
    EXPECT_EQ(next[24].who, "handler");

    cap->stop();
    EXPECT_FALSE(cap->isStarted());
    clock.advance(100ms);
    EXPECT_EQ(journal->seen().size(), 25u);
}

TEST_F(VoiceWorldTest, AStereoRowMakesLargerBlocksAndTheLogNamesEveryCall) {
    auto journal = std::make_shared<Journal>();
    RecordingHandler handler(journal);
    auto cap = newCapture();
    // Three channels are refused, and the stream can still take a valid format afterwards.
    EXPECT_FALSE(cap->setFormat(ZefVoice::AudioFormat{48000, 3, 0, 0, 0, 0}));
    ASSERT_TRUE(cap->setFormat(ZefVoice::AudioFormat{48000, 2, 1, 1, 96000, 40}));
    cap->setDataHandler(&handler);
    cap->start(0);
    clock.advance(20ms);
    cap.reset();
    ASSERT_EQ(journal->of("handler").size(), 1u);
    // 20 ms at 48000 Hz are 960 frames; two channels of two bytes each make 3840 bytes.
    EXPECT_EQ(journal->of("handler")[0].bytes, 3840u);
    // The world keeps the log and the counters, so they can be read after the stream itself is
    // gone.
    const auto calls = world->calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "cap#1.setFormat(48000,2,1,1,96000,40)"), calls.end());
    EXPECT_NE(std::find(calls.begin(), calls.end(), "cap#1.start(0)"), calls.end());
    EXPECT_EQ(world->created(ZefVoice::sim::ObjectKind::Capture), 1);
    EXPECT_EQ(world->destroyed(ZefVoice::sim::ObjectKind::Capture), 1);
}

TEST_F(VoiceWorldTest, StatusTellsOpenFailureAndDeviceLoss) {
    auto cap = newCapture();
    EXPECT_EQ(cap->getStatus(), ZefVoice::kStatusIdle);
    // No device has this id, so the failure shows up at start and not when the device is set.
    cap->setDevice(guidOf(999));
    EXPECT_FALSE(cap->start(0));
    EXPECT_FALSE(cap->isStarted());
    EXPECT_EQ(cap->getStatus(), ZefVoice::kStatusOpenFailed);

    auto journal = std::make_shared<Journal>();
    RecordingHandler handler(journal);
    cap->setDevice(GUID());  // the current capture device
    cap->setDataHandler(&handler);
    ASSERT_TRUE(cap->start(0));
    // After the start the stream reports the device it really opened, not the empty id it was
    // given.
    EXPECT_EQ(cap->getDeviceGuid(), mic());
    clock.advance(20ms);
    world->unplug(DeviceKind::Capture, mic());
    clock.advance(60ms);
    EXPECT_EQ(cap->getStatus(), ZefVoice::kStatusDeviceLost);
    EXPECT_TRUE(cap->isStarted());  // a restart moves it to another device
    // The 60 ms after the unplug would have held three more blocks, but only the one from before
    // it was delivered.
    EXPECT_EQ(journal->of("handler").size(), 1u);
    cap->stop();
    EXPECT_EQ(cap->getStatus(), ZefVoice::kStatusIdle);
}

TEST_F(VoiceWorldTest, TheHandlerRunsOnTheCaptureThread) {
    struct ThreadHandler : ZefVoice::IZefCaptureDataHandler {
        std::atomic<bool> onTestThread{false}, onLogicThread{false};
        std::atomic<int> blocks{0};
        // Set when the handler is constructed, which happens on the test's own thread.
        std::thread::id test = std::this_thread::get_id();
        void onCaptureData(int, const ZefVoice::BlockPtr&, ZefVoice::captureDataInfo_t&) override {
            // The flags are only ever raised, so a single block on the wrong thread is enough to
            // fail the test, whatever thread the others ran on.
            if (std::this_thread::get_id() == test) onTestThread = true;
            if (ZefTaskManager::TaskPool::getInstance()->IsInThread("ZEF_THREADNAME_COMMON_LOGIC")) onLogicThread = true;
            ++blocks;
        }
    } handler;
    auto cap = newCapture();
    cap->setDataHandler(&handler);
    cap->start(0);
    clock.advance(60ms);
    cap.reset();
    EXPECT_EQ(handler.blocks.load(), 3);
    EXPECT_FALSE(handler.onTestThread);
    EXPECT_FALSE(handler.onLogicThread);
}

// --- Lifetime and threads ---------------------------------------------------------------------------

TEST_F(VoiceWorldTest, ClearingTheHandlerWaitsForTheBlockInItsHandler) {
    struct BlockingHandler : ZefVoice::IZefCaptureDataHandler {
        ZefTest::Event entered, release;
        // Points at the flag that the clearing thread raises once setDataHandler has returned.
        std::atomic<bool>* cleared = nullptr;
        std::atomic<bool> clearedWhileInside{false};
        std::atomic<int> calls{0};
        void onCaptureData(int, const ZefVoice::BlockPtr&, ZefVoice::captureDataInfo_t&) override {
            ++calls;
            entered.set();
            release.wait();
            // Read as the last step of the callback. If it were already true, the clearing call
            // would have returned while the handler was still at work, and a caller could have
            // destroyed the handler under it.
            clearedWhileInside = cleared->load();
        }
    } handler;
    std::atomic<bool> cleared{false};
    handler.cleared = &cleared;

    auto cap = newCapture();
    cap->setDataHandler(&handler);
    cap->start(0);
    // The handler holds this block until it is released, so the clock is advanced from a helper
    // thread and the test thread stays free to release it.
    std::thread advancer([this] { clock.advance(20ms); });
    ASSERT_TRUE(handler.entered.wait());
    std::thread clearer([&] {
        cap->setDataHandler(nullptr);
        cleared = true;
    });
    // The clearing call has begun once the world logged it.
    for (int i = 0; i < 2000; ++i) {
        // The number of tries is limited, so a missing log entry cannot hang the test.
        const auto calls = world->calls();
        if (std::find(calls.begin(), calls.end(), "cap#1.setDataHandler(null)") != calls.end()) break;
        std::this_thread::yield();
    }
    // Released only now, with the clearing call under way while the handler is still inside its
    // block.
    handler.release.set();
    clearer.join();
    advancer.join();
    EXPECT_FALSE(handler.clearedWhileInside);
    EXPECT_TRUE(cleared);
    clock.advance(100ms);
    // Five more blocks' worth of time passes without a call, since the stream no longer has a
    // handler.
    EXPECT_EQ(handler.calls.load(), 1);
}

TEST_F(VoiceWorldTest, AReleasedStreamHasJoinedItsThread) {
    auto journal = std::make_shared<Journal>();
    auto filter = std::make_shared<RecordingFilter>("f", journal, 0);
    RecordingHandler handler(journal);
    auto cap = newCapture();
    cap->addFilter(filter);
    cap->setDataHandler(&handler);
    cap->start(0);
    clock.advance(40ms);
    // The stream shares ownership of an attached filter, so there is more than the test's own
    // reference.
    EXPECT_GT(filter.use_count(), 1);
    cap.reset();  // running: stops, joins the thread, drops the filter
    EXPECT_EQ(filter.use_count(), 1);
    const size_t seen = journal->seen().size();
    clock.advance(100ms);
    // Time still moves on, but with the thread joined there is nothing left to deliver a block.
    EXPECT_EQ(journal->seen().size(), seen);
    EXPECT_EQ(world->destroyed(ZefVoice::sim::ObjectKind::Capture), 1);
}

TEST_F(VoiceWorldTest, CallsFromInsideTheHandlerReturnAtOnce) {
    struct SelfClearing : ZefVoice::IZefCaptureDataHandler {
        // The handler holds the only reference to its stream, so letting it go inside the callback
        // destroys the stream from its own thread.
        std::shared_ptr<ZefVoice::IZefAudioCapture> stream;
        std::atomic<int> calls{0};
        void onCaptureData(int, const ZefVoice::BlockPtr&, ZefVoice::captureDataInfo_t&) override {
            // Each of these calls normally waits for the running block or for the capture thread.
            // Made from that very thread, such a wait would never end, so they have to return at
            // once.
            if (++calls == 2) {
                stream->setDataHandler(nullptr);
                stream->stop();
                stream.reset();  // the last reference, from the capture thread
            }
        }
    } handler;
    handler.stream = newCapture();
    handler.stream->setDataHandler(&handler);
    handler.stream->start(0);
    clock.advance(100ms);
    // 100 ms hold five blocks, but none may follow the second, in which the stream was stopped.
    EXPECT_EQ(handler.calls.load(), 2);
    EXPECT_EQ(world->destroyed(ZefVoice::sim::ObjectKind::Capture), 1);
    // The registry hands out a new stream now.
    auto next = newCapture();
    ASSERT_TRUE(next);
    EXPECT_EQ(world->created(ZefVoice::sim::ObjectKind::Capture), 2);
}

TEST_F(VoiceWorldTest, HostStopEndsRunningStreams) {
    auto journal = std::make_shared<Journal>();
    RecordingHandler handler(journal);
    auto cap = newCapture();
    cap->setDataHandler(&handler);
    cap->start(0);
    clock.advance(20ms);
    // The test still holds the stream, so it outlives the host's stop. It has to remain usable as
    // an object but refuse to start again.
    host.host().stop();
    EXPECT_FALSE(cap->isStarted());
    EXPECT_FALSE(cap->start(0));
    clock.advance(100ms);
    EXPECT_EQ(journal->of("handler").size(), 1u);
}

}  // namespace
}  // namespace VoiceTest

namespace VoiceTest {
namespace {

TEST_F(VoiceWorldTest, APcmSourcePlaysInALoopAcrossBlocks) {
    struct CopyingHandler : ZefVoice::IZefCaptureDataHandler {
        // Guards the two vectors against the capture thread. The test reads them without the lock,
        // which works because releasing the stream has joined that thread first.
        std::mutex mutex;
        std::vector<std::vector<int16_t>> blocks;
        std::vector<int> tags;
        void onCaptureData(int tag, const ZefVoice::BlockPtr& block, ZefVoice::captureDataInfo_t&) override {
            // The block's size is in bytes, two for each sample.
            std::vector<int16_t> values(block->size() / 2);
            for (size_t i = 0; i < values.size(); ++i) values[i] = ZefVoice::Block::loadSample(block->data(), i);
            std::lock_guard<std::mutex> lock(mutex);
            blocks.push_back(std::move(values));
            tags.push_back(tag);
        }
    } handler;
    // Seven samples do not divide 480 evenly: 480 is 68 * 7 + 4, so the second block must begin
    // with the fifth sample, 500. A source that started over with each block would begin with 100.
    const std::vector<int16_t> pcm = {100, -200, 300, -400, 500, -600, 700};
    world->setSource(mic(), Source::samples(pcm, 9));
    auto cap = newCapture();
    cap->setFormat(kRow7);
    cap->setDataHandler(&handler);
    cap->start(0);
    clock.advance(40ms);
    cap.reset();
    ASSERT_EQ(handler.blocks.size(), 2u);
    EXPECT_EQ(handler.tags, (std::vector<int>{9, 9}));
    for (size_t b = 0; b < 2; ++b)
        for (size_t i = 0; i < 480; ++i) ASSERT_EQ(handler.blocks[b][i], pcm[(b * 480 + i) % pcm.size()]) << b << "/" << i;
}

}  // namespace
}  // namespace VoiceTest
