/*
 * Checks the simulated voice library from both ends: a test sets up devices, processes or volumes
 * in the world, acts through the objects the host registers under its keys, then reads the world
 * back, or goes the other way round. Playback is paced by the fixture's test clock, so a block is
 * mixed when a test advances the time. The signal test builds its own host, because its slots have
 * to be connected before the host starts. Device signals arrive on another thread, so that test
 * waits for the notifications before it looks at what was recorded.
 */
#include <algorithm>
#include <thread>

#include "host/basekit/TaskPool.h"
#include "host/framework/SignalManager2.h"
#include "host/voice/BlockProcessing.h"
#include "tests/host/voice/VoiceTestSupport.h"
#include "tests/support/EventRecorder.h"

namespace VoiceTest {
namespace {

using ZefVoice::sim::Boost;
using ZefVoice::sim::DeviceOp;
using ZefVoice::sim::ObjectKind;
using ZefVoice::sim::SimDevice;
using ZefVoice::sim::SimProcess;

// The GUID comes from the number alone, so two devices made with the same n share an identity
// however they are named. Leaving boost out gives a device on which the boost calls fail.
SimDevice dev(uint32_t n, const wchar_t* name, std::optional<Boost> boost = std::nullopt) {
    SimDevice d;
    d.guid = guidOf(n);
    d.name = name;
    d.boost = boost;
    return d;
}

TEST_F(VoiceWorldTest, RegistryKeepsOneLiveObjectPerKeyAndANewStreamAfterRelease) {
    auto dm = deviceManager();
    auto damp = dampener();
    auto cap = newCapture();
    auto ren = newRender();
    ASSERT_TRUE(dm && damp && cap && ren);
    EXPECT_EQ(deviceManager(), dm);
    EXPECT_EQ(dampener(), damp);
    EXPECT_EQ(newCapture(), cap);  // still held: the same stream
    EXPECT_EQ(newRender(), ren);
    // Two lookups were made, but only one object was created: while someone holds the stream, the
    // key hands out the same one.
    EXPECT_EQ(world->created(ObjectKind::Capture), 1);

    // These are the last references, so the objects die here and the destroyed count moves at
    // once. The next lookup then has to create a second stream.
    cap.reset();
    ren.reset();
    EXPECT_EQ(world->destroyed(ObjectKind::Capture), 1);
    auto cap2 = newCapture();
    auto ren2 = newRender();
    ASSERT_TRUE(cap2 && ren2);
    EXPECT_EQ(world->created(ObjectKind::Capture), 2);
    EXPECT_EQ(world->created(ObjectKind::Render), 2);

    // All references go before the host stops, so no held object could still answer the lookups
    // that follow.
    dm.reset();
    damp.reset();
    cap2.reset();
    ren2.reset();
    host.host().stop();  // withdraws the keys
    EXPECT_FALSE(deviceManager());
    EXPECT_FALSE(newCapture());
    EXPECT_FALSE(newRender());
    EXPECT_FALSE(dampener());
}

TEST_F(VoiceWorldTest, DevicesAreListedAtEveryIndexAndKeepTheirOwnBoost) {
    // The third entry repeats GUID 1. The list keeps it at its own index with its own name, so the
    // count is 4 and not 3.
    world->setDevices(DeviceKind::Capture, {dev(1, L"one", Boost{0, 30, 10, 10}), dev(2, L"two", Boost{0, 20, 10, 0}),
                                            dev(1, L"one again"), dev(3, L"no boost")});
    auto dm = deviceManager();
    ASSERT_EQ(dm->getCaptureDeviceCount(), 4u);
    GUID g;
    std::wstring name;
    ASSERT_TRUE(dm->getCaptureDevice(0, &g, &name));
    EXPECT_EQ(g, guidOf(1));
    EXPECT_EQ(name, L"one");
    ASSERT_TRUE(dm->getCaptureDevice(2, &g, &name));
    EXPECT_EQ(g, guidOf(1));
    EXPECT_EQ(name, L"one again");
    // Index 4 equals the count, one past the last entry, and is refused.
    EXPECT_FALSE(dm->getCaptureDevice(4, &g, &name));

    // Starting from -1 shows that the 0 read for device two was really written by the call.
    int level = -1, min = -1, max = -1, step = -1;
    ASSERT_TRUE(dm->setCaptureDevice(guidOf(1)));
    ASSERT_TRUE(dm->setMicBoostLevel(20));
    EXPECT_FALSE(dm->setMicBoostLevel(40));  // beyond the range
    // Device one was just set to 20. Device two still reads its own 0, so the level belongs to the
    // device and does not follow the selection.
    ASSERT_TRUE(dm->setCaptureDevice(guidOf(2)));
    ASSERT_TRUE(dm->getMicBoostLevel(&level));
    EXPECT_EQ(level, 0);
    ASSERT_TRUE(dm->getMicBoostRange(&min, &max, &step));
    EXPECT_EQ(max, 20);
    ASSERT_TRUE(dm->setMicBoostLevel(10));
    // Back on device one the level is still 20, although 10 was set on device two in between.
    ASSERT_TRUE(dm->setCaptureDevice(guidOf(1)));
    ASSERT_TRUE(dm->getMicBoostLevel(&level));
    EXPECT_EQ(level, 20);
    EXPECT_EQ(world->device(DeviceKind::Capture, guidOf(2))->boost->level, 10);

    // A device without a boost fails all three calls, even setting level 0, which would otherwise
    // look harmless.
    ASSERT_TRUE(dm->setCaptureDevice(guidOf(3)));
    EXPECT_FALSE(dm->getMicBoostRange(&min, &max, &step));
    EXPECT_FALSE(dm->getMicBoostLevel(&level));
    EXPECT_FALSE(dm->setMicBoostLevel(0));
    // An unknown GUID is refused without losing the selection: device 3 stays current.
    EXPECT_FALSE(dm->setCaptureDevice(guidOf(77)));
    EXPECT_EQ(dm->getCurrentCaptureDevice(), guidOf(3));
}

TEST_F(VoiceWorldTest, VolumeMuteAndFailureSwitches) {
    auto dm = deviceManager();
    int volume = -1;
    world->setCaptureVolume(mic(), 64);
    // The mute has to stay on for the table below. Its isCaptureMuted case must return true while
    // the call works, because a failed call also reads as false.
    world->setCaptureMuted(mic(), true);
    ASSERT_TRUE(dm->getCaptureVolume(&volume));
    EXPECT_EQ(volume, 64);
    EXPECT_TRUE(dm->isCaptureMuted());
    // The opposite direction: set through the manager, read from the world.
    ASSERT_TRUE(dm->setCaptureVolume(30));
    EXPECT_EQ(world->device(DeviceKind::Capture, mic())->volume, 30);
    EXPECT_FALSE(dm->setCaptureVolume(101));

    // Pairs a failure switch with a call that gives true while the switch is off. Calls that
    // return a count or a GUID are turned into a bool, so that zero devices or a null GUID counts
    // as the failure.
    struct Case {
        DeviceOp op;
        std::function<bool()> call;
    } cases[] = {
        {DeviceOp::GetCaptureVolume, [&] { return dm->getCaptureVolume(&volume); }},
        {DeviceOp::SetCaptureVolume, [&] { return dm->setCaptureVolume(40); }},
        {DeviceOp::IsCaptureMuted, [&] { return dm->isCaptureMuted(); }},
        {DeviceOp::SetCaptureDevice, [&] { return dm->setCaptureDevice(mic()); }},
        {DeviceOp::SetRenderDevice, [&] { return dm->setRenderDevice(world->current(DeviceKind::Render)); }},
        {DeviceOp::GetCaptureDevice, [&] { return dm->getCaptureDevice(0, nullptr, nullptr); }},
        {DeviceOp::GetRenderDevice, [&] { return dm->getRenderDevice(0, nullptr, nullptr); }},
        {DeviceOp::GetCaptureDeviceCount, [&] { return dm->getCaptureDeviceCount() > 0; }},
        {DeviceOp::GetCurrentCaptureDevice, [&] { return !dm->getCurrentCaptureDevice().isNull(); }},
    };
    for (const auto& c : cases) {
        // Calling once before the switch is set proves that the later false comes from the switch.
        // It is cleared again at the end of the round, so one operation fails at a time.
        EXPECT_TRUE(c.call()) << static_cast<int>(c.op);
        world->setFailing(c.op, true);
        EXPECT_FALSE(c.call()) << static_cast<int>(c.op);
        world->setFailing(c.op, false);
    }
    // Kept in a local because begin and end must come from the same container.
    const auto calls = world->calls();
    EXPECT_NE(std::find(calls.begin(), calls.end(), "dev#1.setCaptureVolume(30)"), calls.end());
}

// A plain TEST, since the fixture would already have built its host before the body could connect
// anything.
TEST(VoiceDeviceSignals, CarryTheCurrentCaptureDeviceOnTheNotifierThread) {
    struct Heard {
        std::string name;
        GUID device;
        bool onTestThread;
        bool onLogicThread;
    };
    // The slots share ownership of the recorder, so it lives as long as any of them does.
    auto heard = std::make_shared<ZefTest::EventRecorder<Heard>>();
    const auto test = std::this_thread::get_id();
    auto record = [heard, test](const char* name) {
        return std::function<void(GUID)>([heard, test, name](GUID g) {
            // The thread has to be identified inside the slot; afterwards nothing tells which
            // thread made the call.
            heard->add(Heard{name, g, std::this_thread::get_id() == test,
                             ZefTaskManager::TaskPool::getInstance()->IsInThread("ZEF_THREADNAME_COMMON_LOGIC")});
        });
    };
    auto signals = SingletonT<Framework::SignalManager2>::getInstance();
    // Both connections are locals declared before the host, so they are destroyed after it.
    auto changed = signals->connect<void(GUID)>("ZefBaseCaptureDeviceChanged", record("changed"), "VoiceTest::changed");
    auto list = signals->connect<void(GUID)>("ZefBaseCaptureDeviceListUpdated", record("list"), "VoiceTest::list");

    ZefTest::TestHost host;  // connected before the host starts
    auto world = host.voiceWorld();
    world->setDevices(DeviceKind::Capture, {dev(1, L"A"), dev(2, L"B")});
    world->setDevices(DeviceKind::Render, {dev(11, L"R1"), dev(12, L"R2")});
    // Setting the default capture device makes device 2 current and gives the first entry. The
    // default render change below gives the second, which also carries the capture device, 2, and
    // not the render device 12.
    world->setDefaultDevice(DeviceKind::Capture, guidOf(2));
    world->setDefaultDevice(DeviceKind::Render, guidOf(12));
    auto dm = Framework::GetObjBase()->getObject<ZefVoice::IVoiceDeviceManager>(Keys::kVoiceDeviceManager);
    ASSERT_TRUE(dm->setCaptureDevice(guidOf(1)));  // own changes: no signal
    ASSERT_TRUE(dm->setRenderDevice(guidOf(11)));
    // By now device 1 is current through the manager's own choice, so this list signal carries 1.
    // The unplug then gives a list signal and a changed signal, both with 2, as the fallback is
    // already in place when they are sent.
    world->plug(DeviceKind::Capture, dev(3, L"C"));
    world->unplug(DeviceKind::Capture, guidOf(1));  // the current one: B becomes current
    // Without this wait the items could be read before the other thread has delivered them.
    ASSERT_TRUE(world->waitForNotifications());

    const auto items = heard->items();
    const std::vector<std::pair<std::string, GUID>> expected = {
        {"changed", guidOf(2)}, {"changed", guidOf(2)}, {"list", guidOf(1)}, {"list", guidOf(2)}, {"changed", guidOf(2)}};
    // Has to be an ASSERT: the loop indexes expected by the position in items and would run past
    // its end if more had been heard.
    ASSERT_EQ(items.size(), expected.size());
    for (size_t i = 0; i < items.size(); ++i) {
        EXPECT_EQ(items[i].name, expected[i].first) << i;
        EXPECT_EQ(items[i].device, expected[i].second) << i;
        EXPECT_FALSE(items[i].onTestThread);
        EXPECT_FALSE(items[i].onLogicThread);
    }
}

TEST_F(VoiceWorldTest, DampenerLowersAndMutesOtherProcessesAndTheCancelsRestore) {
    const unsigned long self = world->ownPid();
    for (unsigned long pid : {100ul, 200ul, 300ul, self}) world->setProcess(pid, SimProcess{1.0f, false});
    // Starts at half volume and muted, so that restoring its own state can be told apart from
    // resetting it to full and unmuted.
    world->setProcess(400, SimProcess{0.5f, true});
    auto damp = dampener();

    damp->dampen(0.4f, {100}, {});  // not started: nothing
    EXPECT_FLOAT_EQ(world->process(200).volume, 1.0f);

    ASSERT_TRUE(damp->start());
    // The share is what is taken away: 1.0 * (1 - 0.4) = 0.6 for process 200 and 0.5 * 0.6 = 0.3
    // for process 400. Process 300 is on both lists and is lowered all the same.
    damp->dampen(0.4f, {100, 300}, {300});
    EXPECT_FLOAT_EQ(world->process(100).volume, 1.0f);  // white
    EXPECT_FLOAT_EQ(world->process(200).volume, 0.6f);  // not white
    EXPECT_FLOAT_EQ(world->process(300).volume, 0.6f);  // black wins
    EXPECT_FLOAT_EQ(world->process(400).volume, 0.3f);
    EXPECT_FLOAT_EQ(world->process(self).volume, 1.0f);  // never this process
    // Shares outside 0 to 1 are clamped: 1.5 acts as 1 and leaves nothing, -0.5 acts as 0 and
    // takes nothing.
    damp->dampen(1.5f, {}, {});
    EXPECT_FLOAT_EQ(world->process(200).volume, 0.0f);
    damp->dampen(-0.5f, {}, {});
    // The volume was 0 a moment ago and is 1.0 again, so each call reckons from what the process
    // had at first and not from the last result.
    EXPECT_FLOAT_EQ(world->process(200).volume, 1.0f);
    damp->dampen(0.5f, {}, {});
    damp->cancelDampen();
    EXPECT_FLOAT_EQ(world->process(200).volume, 1.0f);
    // Process 400 returns to its own 0.5, not to full volume.
    EXPECT_FLOAT_EQ(world->process(400).volume, 0.5f);

    damp->setMute(true, {100}, {});
    EXPECT_TRUE(damp->isMuted());
    EXPECT_FALSE(world->process(100).muted);
    EXPECT_TRUE(world->process(200).muted);
    EXPECT_FALSE(world->process(self).muted);
    damp->cancelMute();
    EXPECT_FALSE(damp->isMuted());
    EXPECT_FALSE(world->process(200).muted);
    EXPECT_TRUE(world->process(400).muted);  // its own mute stays

    // Both effects are in force when the session stops, with no cancel before it, so stop has to
    // undo the two by itself.
    damp->dampen(0.5f, {}, {});
    damp->setMute(true, {}, {});
    damp->stop();  // the session ends: everything restored
    EXPECT_FLOAT_EQ(world->process(200).volume, 1.0f);
    EXPECT_FALSE(world->process(200).muted);
}

// Notes what playback hands to a filter. The fields are atomic because process need not run on the
// thread that reads them.
class CountingRenderFilter : public ZefVoice::ZefVoiceRenderFilterBase {
public:
    CountingRenderFilter() { setActivate(true); }
    void process(char* data, int length, ZefVoice::captureDataInfo_t* info) override {
        ++blocks;
        lastPeak = info->peak;
        lastLength = length;
        (void)data;
    }
    std::atomic<int> blocks{0};
    std::atomic<int> lastPeak{0};
    std::atomic<int> lastLength{0};
};

// A sample takes two bytes, so 480 samples make a buffer of 960.
std::vector<char> constantBlock(size_t samples, int16_t value) {
    std::vector<char> bytes(samples * 2);
    for (size_t i = 0; i < samples; ++i) ZefVoice::Block::storeSample(bytes.data(), i, value);
    return bytes;
}

TEST_F(VoiceWorldTest, PlaybackMixesOneBlockPerStreamIdEveryTwentyMilliseconds) {
    auto ren = newRender();
    auto filter = std::make_shared<CountingRenderFilter>();
    ren->setFormat(kRow7);
    ren->addFilter(filter);
    ASSERT_TRUE(ren->start());
    const auto one = constantBlock(480, 1000);
    const auto half = constantBlock(240, 500);
    // At 24000 samples a second, 20 ms is 480 samples or 960 bytes, so stream 1 now has two blocks
    // waiting. Stream 2 gets only 240 samples, half a block.
    ren->pushData(1, 0, one.data(), static_cast<int>(one.size()));
    ren->pushData(1, 0, one.data(), static_cast<int>(one.size()));
    ren->pushData(2, 3, half.data(), static_cast<int>(half.size()));
    EXPECT_EQ(world->renderQueue(1).size(), 1920u);
    EXPECT_EQ(world->renderStreamIds(), (std::vector<uint64_t>{1, 2}));

    // One block is taken from each stream. Sample 0 is 1000 + 500 = 1500, while sample 479 lies
    // past the end of stream 2's data and stays 1000.
    clock.advance(20ms);
    auto played = world->takePlayed();
    ASSERT_EQ(played.size(), 960u);
    EXPECT_EQ(ZefVoice::Block::loadSample(played.data(), 0), 1500);
    EXPECT_EQ(ZefVoice::Block::loadSample(played.data(), 479), 1000);
    EXPECT_EQ(world->renderQueue(1).size(), 960u);
    // The half block was used up whole; a short stream is not held back until it can fill a block.
    EXPECT_TRUE(world->renderQueue(2).empty());
    // The filter sees the mix, not the single streams: the peak is 1500 and the length a full 960
    // bytes.
    EXPECT_EQ(filter->lastPeak.load(), 1500);
    EXPECT_EQ(filter->lastLength.load(), 960);

    // The block left in stream 1 is played at half volume, 1000 * 50 / 100 = 500, and that empties
    // the queue.
    ren->setVolume(50);
    clock.advance(20ms);
    played = world->takePlayed();
    ASSERT_EQ(played.size(), 960u);
    EXPECT_EQ(ZefVoice::Block::loadSample(played.data(), 0), 500);

    // The queue has run dry, so a fresh loud block is needed; without it the zeros below would
    // prove nothing about the mute.
    ren->pushData(1, 0, one.data(), static_cast<int>(one.size()));
    ren->setMute(true);
    EXPECT_TRUE(ren->isMuted());
    clock.advance(20ms);
    played = world->takePlayed();
    EXPECT_EQ(ZefVoice::Block::loadSample(played.data(), 0), 0);

    ren->removeStream(2);
    EXPECT_EQ(world->renderStreamIds(), (std::vector<uint64_t>{1}));
    ren->clearStreams();
    EXPECT_TRUE(world->renderStreamIds().empty());
    // Three steps of 20 ms gave three blocks. The muted one counts too, since muting plays silence
    // and does not skip the block.
    EXPECT_EQ(filter->blocks.load(), 3);
    EXPECT_EQ(world->playedBlocks(), 3u);
    // The count of 1 shows that the renderer let go of the filter when it was destroyed.
    ren.reset();
    EXPECT_EQ(filter.use_count(), 1);
}

}  // namespace
}  // namespace VoiceTest
