/*
 * Holds the state behind the simulated voice objects: devices, sources, other processes, played
 * audio and the call log. Streams read their device and source from here and hand back what they
 * play, while the script and event methods change what they find. One mutex guards this state.
 * Streams are waited for or stopped, and the notifier is called, only with that mutex released,
 * since stream threads need it to finish a block. The world keeps weak pointers to streams, whose
 * cores in turn share ownership of the world.
 */
#include "host/voice/sim/SimWorld.h"

#include <unistd.h>

#include <algorithm>

#include "host/basekit/Clock.h"
#include "host/voice/sim/SimAudioCapture.h"
#include "host/voice/sim/SimAudioRender.h"

namespace ZefVoice::sim {

namespace {
// In bytes, 1048576 of them; beyond that the oldest audio is dropped.
constexpr size_t kMaxPlayed = 1 << 20;
constexpr size_t kMaxCalls = 20000;
}  // namespace

Source Source::silence(int tag) {
    Source s;
    s.tag = tag;
    return s;
}

Source Source::sine(double frequency, int amplitude, int tag) {
    Source s;
    s.kind = Kind::Sine;
    s.frequency = frequency;
    // Keeps the sine's rounded samples within 16 bits when the capture stream narrows them.
    s.amplitude = std::clamp(amplitude, 0, 32767);
    s.tag = tag;
    return s;
}

Source Source::square(double frequency, int tag) {
    Source s;
    s.kind = Kind::Square;
    s.frequency = frequency;
    s.amplitude = 32767;
    s.tag = tag;
    return s;
}

Source Source::samples(std::vector<int16_t> pcm, int tag) {
    Source s;
    s.kind = Kind::Pcm;
    s.pcm = std::move(pcm);
    s.tag = tag;
    return s;
}

// Puts the number into the last four bytes, highest byte first: 0x4d1c0001 becomes 4d 1c 00 01 in
// bytes 12 to 15.
GUID guidOf(uint32_t n) {
    GUID g;
    g.bytes[12] = static_cast<uint8_t>(n >> 24);
    g.bytes[13] = static_cast<uint8_t>(n >> 16);
    g.bytes[14] = static_cast<uint8_t>(n >> 8);
    g.bytes[15] = static_cast<uint8_t>(n);
    return g;
}

std::shared_ptr<SimWorld> SimWorld::create() {
    std::shared_ptr<SimWorld> world(new SimWorld());
    // The observer belongs to the world, so a shared pointer in its callback would keep the world
    // alive until an explicit shutdown.
    std::weak_ptr<SimWorld> weak = world;
    world->clockObserver_ = Clock::addAdvanceObserver([weak] {
        if (auto w = weak.lock()) w->onClockAdvanced();
    });
    return world;
}

SimWorld::SimWorld() {
    SimDevice mic;
    mic.guid = guidOf(0x4d1c0001);
    mic.name = L"Simulated microphone";
    SimDevice speaker;
    speaker.guid = guidOf(0x5bea0001);
    speaker.name = L"Simulated speaker";
    capture_.push_back(mic);
    render_.push_back(speaker);
    currentCapture_ = mic.guid;
    currentRender_ = speaker.guid;
}

SimWorld::~SimWorld() { shutdown(); }

// --- Script ---------------------------------------------------------------------------------------

void SimWorld::setDevices(DeviceKind kind, std::vector<SimDevice> devices) {
    std::lock_guard<std::mutex> lock(mutex_);
    list(kind) = std::move(devices);
    GUID& cur = currentRef(kind);
    // The current device stays if the new list still has it; otherwise the first one takes over,
    // or a default GUID when the list is empty. No event is posted, unlike with plug and unplug.
    if (!findLocked(kind, cur)) cur = list(kind).empty() ? GUID() : list(kind).front().guid;
}

std::vector<SimDevice> SimWorld::devices(DeviceKind kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return list(kind);
}

std::vector<ListedDevice> SimWorld::listed(DeviceKind kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<ListedDevice> shown;
    for (const SimDevice& device : list(kind)) shown.push_back(ListedDevice{device.guid, device.name});
    return shown;
}

// Stores the device without looking it up in the list, whereas choose refuses one that is not
// listed.
void SimWorld::setCurrent(DeviceKind kind, const GUID& device) {
    std::lock_guard<std::mutex> lock(mutex_);
    currentRef(kind) = device;
}

GUID SimWorld::current(DeviceKind kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return kind == DeviceKind::Capture ? currentCapture_ : currentRender_;
}

// The caller must hold mutex_, and the pointer is good only until the lock is released or the list
// changes.
SimDevice* SimWorld::findLocked(DeviceKind kind, const GUID& guid) {
    for (auto& d : list(kind))
        if (d.guid == guid) return &d;
    return nullptr;
}

std::optional<SimDevice> SimWorld::device(DeviceKind kind, const GUID& guid) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& d : list(kind))
        if (d.guid == guid) return d;
    return std::nullopt;
}

// The change runs with mutex_ held, so it must not call back into the world. The result is false
// when the device is not listed or the change itself returns false.
bool SimWorld::updateCaptureDevice(const GUID& device, const std::function<bool(SimDevice&)>& change) {
    std::lock_guard<std::mutex> lock(mutex_);
    SimDevice* d = findLocked(DeviceKind::Capture, device);
    return d && change(*d);
}

void SimWorld::setCaptureVolume(const GUID& device, int volume) {
    updateCaptureDevice(device, [volume](SimDevice& d) {
        d.volume = volume;
        return true;
    });
}

void SimWorld::setCaptureMuted(const GUID& device, bool muted) {
    updateCaptureDevice(device, [muted](SimDevice& d) {
        d.muted = muted;
        return true;
    });
}

void SimWorld::setBoost(const GUID& device, std::optional<Boost> boost) {
    updateCaptureDevice(device, [&boost](SimDevice& d) {
        d.boost = boost;
        return true;
    });
}

void SimWorld::setFailing(DeviceOp op, bool fail) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (fail)
        failing_.insert(op);
    else
        failing_.erase(op);
}

bool SimWorld::failing(DeviceOp op) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return failing_.count(op) != 0;
}

bool SimWorld::isListed(DeviceKind kind, const GUID& device) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& d : list(kind))
        if (d.guid == device) return true;
    return false;
}

// A null GUID stands for the current device. A named device that is not listed gives nothing
// instead of falling back to the current one, and the stream's open then fails.
std::optional<GUID> SimWorld::resolve(DeviceKind kind, const GUID& wanted) const {
    std::lock_guard<std::mutex> lock(mutex_);
    const GUID device = wanted.isNull() ? (kind == DeviceKind::Capture ? currentCapture_ : currentRender_) : wanted;
    for (const auto& d : list(kind))
        if (d.guid == device) return device;
    return std::nullopt;
}

bool SimWorld::choose(DeviceKind kind, const GUID& device) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!findLocked(kind, device)) return false;
    currentRef(kind) = device;
    return true;
}

// --- Events ---------------------------------------------------------------------------------------

void SimWorld::plug(DeviceKind kind, SimDevice device) {
    GUID captureNow;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        const bool first = list(kind).empty();
        list(kind).push_back(std::move(device));
        // The first device plugged into an empty list becomes current, but only ListUpdated is
        // posted for it.
        if (first) currentRef(kind) = list(kind).front().guid;
        // Events carry the current capture device even when the change concerns playback. It is
        // read under the same lock as the change, so the two match.
        captureNow = currentCapture_;
    }
    notifier_.post(DeviceNotifier::Event::ListUpdated, captureNow);
}

void SimWorld::unplug(DeviceKind kind, const GUID& device) {
    GUID captureNow;
    bool currentGone = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto& l = list(kind);
        l.erase(std::remove_if(l.begin(), l.end(), [&device](const SimDevice& d) { return d.guid == device; }),
                l.end());
        GUID& cur = currentRef(kind);
        // With A, B and C listed and B current, unplugging B makes A current. Unplugging C leaves
        // B and posts no DefaultChanged.
        if (cur == device) {
            currentGone = true;
            cur = l.empty() ? GUID() : l.front().guid;
        }
        captureNow = currentCapture_;
    }
    // The list event goes first, so the change of default is announced after the removal that
    // caused it.
    notifier_.post(DeviceNotifier::Event::ListUpdated, captureNow);
    if (currentGone) notifier_.post(DeviceNotifier::Event::DefaultChanged, captureNow);
}

void SimWorld::setDefaultDevice(DeviceKind kind, const GUID& device) {
    GUID captureNow;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        currentRef(kind) = device;
        captureNow = currentCapture_;
    }
    notifier_.post(DeviceNotifier::Event::DefaultChanged, captureNow);
}

bool SimWorld::waitForNotifications(std::chrono::milliseconds timeout) { return notifier_.waitIdle(timeout); }

// --- Sources ---------------------------------------------------------------------------------------

void SimWorld::setSource(const GUID& captureDevice, Source source) {
    auto shared = std::make_shared<const Source>(std::move(source));
    std::lock_guard<std::mutex> lock(mutex_);
    // The source is replaced as a whole and not edited, so a block being made from the old one is
    // not disturbed.
    sources_[captureDevice] = std::move(shared);
}

std::shared_ptr<const Source> SimWorld::sourceFor(const GUID& captureDevice) const {
    // Shared by the devices that have no source set, so the result is never null and readBlock can
    // use it unchecked.
    static const auto silence = std::make_shared<const Source>();
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = sources_.find(captureDevice);
    return it == sources_.end() ? silence : it->second;
}

// --- Streams ---------------------------------------------------------------------------------------

void SimWorld::addCapture(const std::shared_ptr<CaptureCore>& core) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Entries of released streams are dropped here, so the list does not grow with each stream
    // ever made.
    captures_.erase(std::remove_if(captures_.begin(), captures_.end(), [](const auto& w) { return w.expired(); }),
                    captures_.end());
    captures_.push_back(core);
}

void SimWorld::addRender(const std::shared_ptr<RenderCore>& core) {
    std::lock_guard<std::mutex> lock(mutex_);
    renders_.erase(std::remove_if(renders_.begin(), renders_.end(), [](const auto& w) { return w.expired(); }),
                   renders_.end());
    renders_.push_back(core);
}

// Makes an advance of the clock wait for the streams. The strong pointers keep them alive during
// the wait, which must happen without mutex_: a stream finishing its block calls isListed,
// sourceFor or recordPlayed, and would block on it.
void SimWorld::onClockAdvanced() {
    std::vector<std::shared_ptr<CaptureCore>> captures;
    std::vector<std::shared_ptr<RenderCore>> renders;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& w : captures_)
            if (auto c = w.lock()) captures.push_back(std::move(c));
        for (const auto& w : renders_)
            if (auto r = w.lock()) renders.push_back(std::move(r));
    }
    for (const auto& c : captures) c->waitCaughtUp();
    for (const auto& r : renders) r->waitCaughtUp();
}

std::vector<char> SimWorld::renderQueue(uint64_t streamId) const {
    std::vector<std::shared_ptr<RenderCore>> renders;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& w : renders_)
            if (auto r = w.lock()) renders.push_back(std::move(r));
    }
    std::vector<char> bytes;
    // If several playback streams have a queue for the same id, their bytes follow one another in
    // the order the streams were added; they are not mixed.
    for (const auto& r : renders) {
        auto q = r->queue(streamId);
        bytes.insert(bytes.end(), q.begin(), q.end());
    }
    return bytes;
}

std::vector<uint64_t> SimWorld::renderStreamIds() const {
    std::vector<std::shared_ptr<RenderCore>> renders;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& w : renders_)
            if (auto r = w.lock()) renders.push_back(std::move(r));
    }
    // Merges and sorts the ids: streams holding 3, 1 and 3, 5 give 1, 3, 5.
    std::set<uint64_t> ids;
    for (const auto& r : renders)
        for (uint64_t id : r->streamIds()) ids.insert(id);
    return std::vector<uint64_t>(ids.begin(), ids.end());
}

void SimWorld::recordPlayed(const char* data, size_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Counts blocks over the world's life; neither the trimming below nor takePlayed lowers it.
    ++playedBlocks_;
    played_.insert(played_.end(), data, data + length);
    // Trims from the front, so the newest audio stays. With 1048000 bytes held, a block of 960
    // makes 1048960 and the oldest 384 go.
    if (played_.size() > kMaxPlayed)
        played_.erase(played_.begin(), played_.begin() + static_cast<std::ptrdiff_t>(played_.size() - kMaxPlayed));
}

std::vector<char> SimWorld::takePlayed() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<char> out;
    // Reading and emptying happen under one lock, so a block played meanwhile lands in this result
    // or in the next, not in both.
    out.swap(played_);
    return out;
}

uint64_t SimWorld::playedBlocks() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return playedBlocks_;
}

// --- Other processes --------------------------------------------------------------------------------

unsigned long SimWorld::ownPid() const { return static_cast<unsigned long>(::getpid()); }

void SimWorld::setProcess(unsigned long pid, SimProcess process) {
    std::lock_guard<std::mutex> lock(mutex_);
    processes_[pid] = process;
}

bool SimWorld::affected(unsigned long pid, const std::set<unsigned long>& white,
                        const std::set<unsigned long>& black) const {
    if (pid == ownPid()) return false;
    // The black list wins over the white one, and a process on neither is affected. With 10 on the
    // white list, 20 is affected and 10 is spared, unless 10 is on the black list too.
    return black.count(pid) != 0 || white.count(pid) == 0;
}

SimProcess SimWorld::process(unsigned long pid) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = processes_.find(pid);
    // Works on a copy: the stored process keeps its own volume and mute, so ending the dampening
    // or the mute restores them with no further step. An unknown pid starts from a default process
    // and is dampened like the others.
    SimProcess p = it == processes_.end() ? SimProcess() : it->second;
    // A volume of 0.8 dampened by 0.25 reads as 0.6.
    if (dampening_ && affected(pid, dampenWhite_, dampenBlack_)) p.volume *= 1.0f - fraction_;
    if (processMute_ && affected(pid, muteWhite_, muteBlack_)) p.muted = true;
    return p;
}

void SimWorld::setDampening(bool active, float fraction, std::set<unsigned long> white,
                            std::set<unsigned long> black) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Replaces the earlier setting whole, so repeated calls do not add up.
    dampening_ = active;
    fraction_ = fraction;
    dampenWhite_ = std::move(white);
    dampenBlack_ = std::move(black);
}

void SimWorld::setProcessMute(bool active, std::set<unsigned long> white, std::set<unsigned long> black) {
    std::lock_guard<std::mutex> lock(mutex_);
    processMute_ = active;
    muteWhite_ = std::move(white);
    muteBlack_ = std::move(black);
}

bool SimWorld::dampenerMuted() const {
    std::lock_guard<std::mutex> lock(mutex_);
    // Tells whether a mute is set, even if its lists spare each known process.
    return processMute_;
}

// --- Record ----------------------------------------------------------------------------------------

int SimWorld::objectCreated(ObjectKind kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Numbering starts at 1 for each kind and destruction does not lower it, so names such as
    // cap#2 are not reused within a world.
    return ++created_[kind];
}

void SimWorld::objectDestroyed(ObjectKind kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    ++destroyed_[kind];
}

void SimWorld::logCall(std::string line) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Drops the older half at once, so the remaining lines are not shifted on each call: at 20000
    // lines, 10000 go before the new one is added.
    if (calls_.size() >= kMaxCalls) calls_.erase(calls_.begin(), calls_.begin() + kMaxCalls / 2);
    calls_.push_back(std::move(line));
}

std::vector<std::string> SimWorld::calls() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
}

void SimWorld::clearCalls() {
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.clear();
}

int SimWorld::created(ObjectKind kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = created_.find(kind);
    return it == created_.end() ? 0 : it->second;
}

int SimWorld::destroyed(ObjectKind kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = destroyed_.find(kind);
    return it == destroyed_.end() ? 0 : it->second;
}

void SimWorld::shutdown() {
    std::vector<std::shared_ptr<CaptureCore>> captures;
    std::vector<std::shared_ptr<RenderCore>> renders;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (shutDown_) return;
        // Set before the streams are stopped, so a stream opened from here on fails. A second
        // call, such as the destructor's after an explicit shutdown, returns above.
        shutDown_ = true;
        for (const auto& w : captures_)
            if (auto c = w.lock()) captures.push_back(std::move(c));
        for (const auto& w : renders_)
            if (auto r = w.lock()) renders.push_back(std::move(r));
    }
    // Released before the streams stop, so that later clock advances no longer come here to wait
    // for them.
    clockObserver_.reset();
    // Stopped with mutex_ released, because a stream's thread may need it to finish its block.
    for (const auto& c : captures) c->stop();
    for (const auto& r : renders) r->stop();
    notifier_.shutdown();
}

bool SimWorld::isShutDown() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return shutDown_;
}

}  // namespace ZefVoice::sim
