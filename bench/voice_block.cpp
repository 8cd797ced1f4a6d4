// Cost of one 20 ms capture block (480 speech-like samples) on the capture thread: the stream's
// own work (gain, mute, peak and level), the capture meter with its gate closed and the active
// automatic gain filter, against a plain loop that finds the peak of the same samples.
// Prints the ratio, the time per block and the heap allocations per block.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "Manager/media/AutoAdjustCaptureVolumeFilter.h"
#include "bench/harness/Harness.h"
#include "Manager/media/VoiceAmplitudeHelper.h"
#include "host/basekit/Clock.h"
#include "host/voice/BlockProcessing.h"

namespace {
std::atomic<long> gAllocations{0};
}

namespace {
void* counted(std::size_t n) noexcept {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    return std::malloc(n ? n : 1);
}
void* countedAligned(std::size_t n, std::align_val_t a) noexcept {
    gAllocations.fetch_add(1, std::memory_order_relaxed);
    const std::size_t align = static_cast<std::size_t>(a);
    return std::aligned_alloc(align, (n + align - 1) / align * align);
}
void* orThrow(void* p) {
    if (!p) throw std::bad_alloc();
    return p;
}
}  // namespace

// Every form, all pairing with malloc and free, so that any form may free what another made.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(std::size_t n) { return orThrow(counted(n)); }
void* operator new[](std::size_t n) { return orThrow(counted(n)); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return counted(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return counted(n); }
void* operator new(std::size_t n, std::align_val_t a) { return orThrow(countedAligned(n, a)); }
void* operator new[](std::size_t n, std::align_val_t a) { return orThrow(countedAligned(n, a)); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }

namespace {

constexpr size_t kSamples = 480;

// A voiced sound: a few harmonics under a slow envelope, well below clipping.
std::vector<char> speechBlock() {
    std::vector<char> bytes(2 * kSamples);
    for (size_t i = 0; i < kSamples; ++i) {
        const double t = static_cast<double>(i) / 24000.0;
        const double v = 0.5 * std::sin(2 * M_PI * 180 * t) + 0.3 * std::sin(2 * M_PI * 360 * t) +
                         0.15 * std::sin(2 * M_PI * 900 * t);
        const double envelope = 0.5 + 0.5 * std::sin(2 * M_PI * 4 * t);
        ZefVoice::Block::storeSample(bytes.data(), i, static_cast<int16_t>(v * envelope * 12000.0));
    }
    return bytes;
}

void BM_PlainPeak(benchmark::State& state) {
    const std::vector<char> block = speechBlock();
    for (auto _ : state) {
        int peak = 0;
        for (size_t i = 0; i < kSamples; ++i) {
            const int v = std::abs(static_cast<int>(ZefVoice::Block::loadSample(block.data(), i)));
            if (v > peak) peak = v;
        }
        benchmark::DoNotOptimize(peak);
    }
}

void BM_CaptureBlock(benchmark::State& state) {
    Clock::TestClock clock;  // held still: the meter's gate stays closed
    const std::vector<char> source = speechBlock();
    std::vector<char> block(source.size());
    ZefCore::VoiceCaptureAmplitudeHelper meter;
    meter.setActivate(true);
    meter.isTimeToProcess();  // takes the first block now, so the gate is closed from here on
    ZefCore::AutoAdjustCaptureVolumeFilter gain;
    gain.setActivate(true);
    gain.setCaptureVolume(70);
    const long before = gAllocations.load();
    for (auto _ : state) {
        std::memcpy(block.data(), source.data(), block.size());
        ZefVoice::Block::applyGainAndMute(block.data(), kSamples, 100, false);
        ZefVoice::captureDataInfo_t info = ZefVoice::Block::measure(block.data(), kSamples, 100);
        meter.process(block.data(), static_cast<int>(block.size()), &info);
        gain.process(block.data(), static_cast<int>(block.size()), &info);
        benchmark::DoNotOptimize(info);
    }
    state.counters["allocs_per_block"] =
        static_cast<double>(gAllocations.load() - before) / static_cast<double>(state.iterations());
}

// The stream's own share, to tell it from the filters'.
void BM_StreamWorkOnly(benchmark::State& state) {
    const std::vector<char> source = speechBlock();
    std::vector<char> block(source.size());
    for (auto _ : state) {
        std::memcpy(block.data(), source.data(), block.size());
        ZefVoice::Block::applyGainAndMute(block.data(), kSamples, 100, false);
        ZefVoice::captureDataInfo_t info = ZefVoice::Block::measure(block.data(), kSamples, 100);
        benchmark::DoNotOptimize(info);
    }
}

BENCHMARK(BM_PlainPeak);
BENCHMARK(BM_StreamWorkOnly);
BENCHMARK(BM_CaptureBlock);

// The ratio compares CPU time per block.
void printRatios(const Bench::Results& results) {
    const double plain = results.time("BM_PlainPeak");
    const double block = results.time("BM_CaptureBlock");
    if (plain <= 0 || block <= 0) return;
    std::printf("capture block: %.0f ns per 20 ms block, %.3f allocations per block\n", block,
                results.counter("BM_CaptureBlock", "allocs_per_block"));
    std::printf("ratio capture block / plain peak loop: %.2f (target 3 or less)\n", block / plain);
}

}  // namespace

const Bench::Program Bench::program{Bench::Measure::CpuTime, 1, printRatios};
