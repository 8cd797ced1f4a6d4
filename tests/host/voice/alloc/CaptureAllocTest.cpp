// A program of its own: it replaces the global allocation functions to count what the capture
// thread allocates.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <new>

#include "host/basekit/Clock.h"
#include "host/linkhub/Keys.h"
#include "host/linkhub/ObjBase.h"
#include "host/voice/IZefAudioCapture.h"
#include "host/voice/sim/SimWorld.h"
#include "tests/support/TestHost.h"

namespace {
// One flag for each thread: only allocations of the thread that raised it are counted, so the test
// thread and the host's other threads do not disturb the result. The counter is atomic because
// another thread reads it.
thread_local bool tCounting = false;
std::atomic<long> gAllocations{0};

void* allocate(std::size_t n) {
    if (tCounting) gAllocations.fetch_add(1, std::memory_order_relaxed);
    // malloc(0) may return null, which would look like a failure, so at least one byte is
    // requested.
    void* p = std::malloc(n ? n : 1);
    if (!p) throw std::bad_alloc();
    return p;
}
}  // namespace

namespace {
void* allocateAligned(std::size_t n, std::align_val_t align) {
    if (tCounting) gAllocations.fetch_add(1, std::memory_order_relaxed);
    const std::size_t a = static_cast<std::size_t>(align);
    // The size is rounded up to a multiple of the alignment, as aligned_alloc may demand: 100
    // bytes at 64 become (100 + 63) / 64 * 64 = 128.
    void* p = std::aligned_alloc(a, (n + a - 1) / a * a);
    if (!p) throw std::bad_alloc();
    return p;
}
// Reports failure by returning null; an exception must not leave a noexcept function.
void* allocateNoThrow(std::size_t n) noexcept {
    if (tCounting) gAllocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(n ? n : 1);
}
}  // namespace

// Every form, so that whatever one form allocates another form may free. They all pair with
// malloc and free, which the compiler cannot see through the replacement.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return allocateNoThrow(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return allocateNoThrow(n); }
void* operator new(std::size_t n, std::align_val_t a) { return allocateAligned(n, a); }
void* operator new[](std::size_t n, std::align_val_t a) { return allocateAligned(n, a); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
// Memory from aligned_alloc is released with plain free as well, so the alignment is not needed
// here.
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

using namespace std::chrono_literals;

// Counts on the capture thread from its first call after `from` blocks until `to` blocks.
class CountingWindow : public ZefVoice::ZefVoiceCaptureFilterBase {
public:
    // The lowest possible priority puts this filter ahead of the others, so counting switches near
    // the start of a block. From 10 to 110 it spans a hundred blocks, with the handler's work
    // included.
    CountingWindow(int from, int to) : from_(from), to_(to) {
        setPriority(INT_MIN);
        setActivate(true);
    }
    bool process(char*, int, ZefVoice::captureDataInfo_t*) override {
        ++blocks_;
        // Must be set here, in the call on the capture thread, because a flag set by the test
        // thread would be a different variable. Blocks 1 to 9 go uncounted, which leaves time for
        // first-use allocations.
        if (blocks_ == from_) tCounting = true;
        if (blocks_ == to_) tCounting = false;
        return true;
    }
    int blocks() const { return blocks_.load(); }

private:
    const int from_, to_;
    std::atomic<int> blocks_{0};
};

// Keeps the newest block, as a receiver that hands blocks on would, so buffers circulate.
class KeepingHandler : public ZefVoice::IZefCaptureDataHandler {
public:
    void onCaptureData(int, const ZefVoice::BlockPtr& block, ZefVoice::captureDataInfo_t& info) override {
        // Taking the new block lets go of the one held before.
        kept_ = block;
        peak_ = info.peak;
    }
    ZefVoice::BlockPtr kept_;
    int peak_ = 0;
};

TEST(VoiceCaptureAllocations, SteadyStateBlocksAllocateNothingOnTheCaptureThread) {
    Clock::TestClock clock;
    ZefTest::TestHost host;
    auto world = host.voiceWorld();
    world->setSource(world->current(ZefVoice::sim::DeviceKind::Capture), ZefVoice::sim::Source::sine(1000.0, 12000));
    auto window = std::make_shared<CountingWindow>(10, 110);
    // Declared before the stream, which is given only a raw pointer to it, so the handler is
    // destroyed later than cap.
    KeepingHandler handler;
    auto cap = Framework::GetObjBase()->getObject<ZefVoice::IZefAudioCapture>(Keys::kAudioCapture);
    ASSERT_TRUE(cap);
    cap->setFormat(ZefVoice::AudioFormat{24000, 1, 1, 1, -1, 40});
    cap->setDataHandler(&handler);
    cap->setGain(125);
    cap->addFilter(window);
    ASSERT_TRUE(cap->start(0));

    // Runs 120 blocks, ten more than the window needs, so counting has ended again before the
    // total is read.
    clock.advance(20ms * 120);
    EXPECT_EQ(window->blocks(), 120);
    EXPECT_EQ(gAllocations.load(), 0);
    // The handler's fields have no lock, so the stream is released before the peak is read. The
    // sine's 12000 at a gain of 125 percent gives 15000.
    cap.reset();
    EXPECT_EQ(handler.peak_, 15000);
}

}  // namespace
