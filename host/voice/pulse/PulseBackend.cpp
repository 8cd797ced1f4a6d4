/*
 * Holds one connection to a PulseAudio server and a cached list of its capture and render devices.
 * libpulse runs callbacks on its own loop thread, which only record results, count changes and
 * wake waiters; a second thread, runEvents, queries the server again and posts notifications. Two
 * locks divide the work: the loop lock covers libpulse objects, and `mutex_` covers the cached
 * lists, choices and counters. Callbacks take `mutex_` while the loop lock is held, so code
 * holding `mutex_` must never wait for the loop lock.
 */
#include "host/voice/pulse/PulseBackend.h"

#include <openssl/sha.h>
#include <pulse/pulseaudio.h>

#include <algorithm>
#include <cstring>

#include "host/basekit/Logger.h"
#include "host/basekit/StringUtil.h"

namespace ZefVoice::pulse {

// The identity depends only on kind and name, so a device that is unplugged and comes back under
// the same name gets the same GUID. The prefix keeps a source and a sink of equal name apart:
// "capture:x" and "render:x" hash differently. The first 16 of the 32 digest bytes are kept.
GUID deviceGuid(DeviceKind kind, const std::string& name) {
    const std::string text = (kind == DeviceKind::Capture ? "capture:" : "render:") + name;
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    GUID guid;
    std::memcpy(guid.bytes, digest, sizeof guid.bytes);
    return guid;
}

// The result of one query, filled by callbacks on the loop thread while the querying thread
// sleeps. `self` lets those callbacks wake it; `failed` records a list that ended in an error,
// which a finished operation alone does not show.
struct PulseBackend::Snapshot {
    PulseBackend* self = nullptr;
    std::vector<Device> capture;
    std::vector<Device> render;
    std::string defaultSource;
    std::string defaultSink;
    bool failed = false;
};

namespace {

Device deviceOf(DeviceKind kind, const char* name, const char* description) {
    Device d;
    d.name = name ? name : "";
    // A missing or empty description falls back to the name, so a named device has text to
    // display.
    d.description = ZefUtils::Utf8ToWide(description && *description ? description : d.name);
    d.guid = deviceGuid(kind, d.name);
    return d;
}

// What the connecting thread waits for; the state callback may run before connect() returns.
struct ConnectWait {
    std::mutex mutex;
    std::condition_variable changed;
    pa_context_state_t state = PA_CONTEXT_UNCONNECTED;
};

}  // namespace

PulseBackend::PulseBackend() = default;

std::shared_ptr<PulseBackend> PulseBackend::connect(const std::string& server, std::chrono::milliseconds timeout,
                                                    std::string* error) {
    // Returning here drops `self`, and its destructor releases whatever has been built so far, so
    // the failure paths need no cleanup of their own.
    auto fail = [error](const std::string& reason) {
        if (error) *error = reason;
        return std::shared_ptr<PulseBackend>();
    };
    std::shared_ptr<PulseBackend> self(new PulseBackend());
    self->loop_ = pa_threaded_mainloop_new();
    if (!self->loop_) return fail("no libpulse main loop");
    pa_threaded_mainloop_set_name(self->loop_, "ZefPulseLoop");
    self->context_ = pa_context_new(pa_threaded_mainloop_get_api(self->loop_), "zefhost");
    if (!self->context_) return fail("no libpulse context");

    // The connect wait lives apart from the backend's state so a slow answer after the
    // timeout only touches this shared block.
    auto wait = std::make_shared<ConnectWait>();
    struct Hook {
        PulseBackend* self;
        std::shared_ptr<ConnectWait> wait;
    };
    auto* hook = new Hook{self.get(), wait};
    // Installed before connecting so that no state change is missed. The wait's state is updated
    // first and the backend's second, both on the thread that runs the callback.
    pa_context_set_state_callback(
        self->context_,
        [](pa_context* c, void* userdata) {
            auto* h = static_cast<Hook*>(userdata);
            {
                std::lock_guard<std::mutex> lock(h->wait->mutex);
                h->wait->state = pa_context_get_state(c);
            }
            h->wait->changed.notify_all();
            onContextState(c, h->self);
        },
        hook);
    // Deleted once the context can no longer call it.
    self->hookCleanup_ = [hook] { delete hook; };

    pa_threaded_mainloop_lock(self->loop_);
    const int rc = pa_context_connect(self->context_, server.empty() ? nullptr : server.c_str(),
                                      PA_CONTEXT_NOAUTOSPAWN, nullptr);
    pa_threaded_mainloop_unlock(self->loop_);
    if (rc < 0) return fail(std::string("connect: ") + pa_strerror(pa_context_errno(self->context_)));
    if (pa_threaded_mainloop_start(self->loop_) < 0) return fail("cannot start the libpulse loop thread");
    // Tells shutdown that there is a loop thread to stop; a connect that failed earlier leaves
    // this unset.
    self->loopRunning_ = true;

    pa_context_state_t state;
    {
        std::unique_lock<std::mutex> lock(wait->mutex);
        // Ends early on success or on a failed or terminated context; only a server that stays
        // silent uses the full timeout.
        wait->changed.wait_for(lock, timeout, [&] {
            return wait->state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(wait->state);
        });
        state = wait->state;
    }
    if (state != PA_CONTEXT_READY) {
        std::string reason = "no answer within " + std::to_string(timeout.count()) + " ms";
        if (!PA_CONTEXT_IS_GOOD(state)) {
            // The loop thread is running by now, so even reading the context's error needs the
            // loop lock.
            pa_threaded_mainloop_lock(self->loop_);
            reason = pa_strerror(pa_context_errno(self->context_));
            pa_threaded_mainloop_unlock(self->loop_);
        }
        return fail(reason);
    }

    // Taking this lock also waits for the state callback to finish, because callbacks run with it
    // held. `up_` is therefore set before query below checks isUp.
    pa_threaded_mainloop_lock(self->loop_);
    const char* where = pa_context_get_server(self->context_);
    self->description_ = "PulseAudio server at " + std::string(where ? where : "(default)");
    pa_context_set_subscribe_callback(
        self->context_,
        [](pa_context* c, pa_subscription_event_type_t type, uint32_t index, void* userdata) {
            onSubscription(c, static_cast<int>(type), index, userdata);
        },
        self.get());
    // Subscribing before the first query means that a device change during the query is still
    // counted in `dirty_` and picked up once runEvents starts. Releasing the operation does not
    // cancel it.
    pa_operation* op = pa_context_subscribe(
        self->context_,
        static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SINK | PA_SUBSCRIPTION_MASK_SOURCE |
                                            PA_SUBSCRIPTION_MASK_SERVER),
        nullptr, nullptr);
    if (op) pa_operation_unref(op);
    pa_threaded_mainloop_unlock(self->loop_);

    // The first lists are there before anybody asks; they announce nothing.
    Snapshot first;
    if (!self->query(first)) return fail("the server did not list its devices");
    {
        std::lock_guard<std::mutex> lock(self->mutex_);
        self->capture_ = std::move(first.capture);
        self->render_ = std::move(first.render);
        self->defaultSource_ = first.defaultSource;
        self->defaultSink_ = first.defaultSink;
        // Records the starting devices as already known, so the first pass of runEvents reports
        // only real differences from them.
        self->lastCapture_ = self->currentLocked(DeviceKind::Capture);
        self->lastRender_ = self->currentLocked(DeviceKind::Render);
    }
    // The thread gets a raw pointer because a shared one would keep the backend alive forever;
    // shutdown joins the thread before the object goes away.
    self->events_ = std::thread([raw = self.get()] { raw->runEvents(); });
    Logger::LogA(1, "ZefVoice", "pulse_connected|server=%s", where ? where : "");
    return self;
}

// The order matters: the loop thread stops first, the context is released while the loop it was
// built on still exists, and the callback's hook goes last.
PulseBackend::~PulseBackend() {
    shutdown();
    if (context_) pa_context_unref(context_);
    if (loop_) pa_threaded_mainloop_free(loop_);
    if (hookCleanup_) hookCleanup_();
}

// Runs once; later calls return immediately. It joins the event thread and stops the loop thread,
// so it must not be called from either of them.
void PulseBackend::shutdown() {
    if (shutDown_.exchange(true)) return;
    // Cleared before disconnecting, so the state callback set off by the disconnect does not log a
    // lost server.
    up_ = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    // Joined while the loop still runs, because the event thread may be inside await and needs a
    // reply or a state change from the loop to wake up.
    if (events_.joinable()) events_.join();
    if (loop_ && context_) {
        pa_threaded_mainloop_lock(loop_);
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        if (PA_CONTEXT_IS_GOOD(pa_context_get_state(context_))) pa_context_disconnect(context_);
        pa_threaded_mainloop_unlock(loop_);
    }
    // Called without the loop lock: stopping waits for the loop thread, which needs that lock to
    // finish.
    if (loop_ && loopRunning_) pa_threaded_mainloop_stop(loop_);
    loopRunning_ = false;
    notifier_.shutdown();
    std::lock_guard<std::mutex> lock(mutex_);
    capture_.clear();
    render_.clear();
}

// `up_` follows the context and could be raised again by a late ready callback; `shutDown_` never
// goes back, so a backend that was shut down stays down.
bool PulseBackend::isUp() const { return up_.load() && !shutDown_.load(); }

std::string PulseBackend::description() const { return description_; }

// Runs on the loop thread. Losing the server also marks the lists dirty, so runEvents empties them
// and announces the change. The final signal wakes threads in await, which then see that the
// context is no longer ready.
void PulseBackend::onContextState(pa_context* context, void* userdata) {
    auto* self = static_cast<PulseBackend*>(userdata);
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY) {
        self->up_ = true;
    } else if (!PA_CONTEXT_IS_GOOD(state)) {
        if (self->up_.exchange(false)) Logger::LogA(2, "ZefVoice", "pulse_server_gone");
        self->markDirty();
    }
    pa_threaded_mainloop_signal(self->loop_, 0);
}

// New, changed and removed devices are treated alike, since runEvents reads the full lists again.
// The query cannot be made here: await would block the loop thread that has to deliver its answer.
void PulseBackend::onSubscription(pa_context*, int type, uint32_t, void* userdata) {
    const int facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
    if (facility == PA_SUBSCRIPTION_EVENT_SINK || facility == PA_SUBSCRIPTION_EVENT_SOURCE ||
        facility == PA_SUBSCRIPTION_EVENT_SERVER)
        static_cast<PulseBackend*>(userdata)->markDirty();
}

void PulseBackend::markDirty() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A counter rather than a flag, so a change that arrives during a query is not lost when
        // that query is marked as settled.
        ++dirty_;
    }
    changed_.notify_all();
}

void PulseBackend::wake() { pa_threaded_mainloop_signal(loop_, 0); }

// The caller must hold the loop lock, which is released during the sleep and taken again before
// returning. A wake-up may be meant for another waiter, so callers check their condition again.
void PulseBackend::waitLocked() { pa_threaded_mainloop_wait(loop_); }

// Runs `fn` under the loop lock and reports whether it ran, not whether what it did succeeded. The
// state is checked again after locking because a shutdown or disconnect may have happened during
// the wait for the lock.
bool PulseBackend::locked(const std::function<void(pa_context*)>& fn) {
    if (!isUp()) return false;
    pa_threaded_mainloop_lock(loop_);
    const bool ok = isUp() && pa_context_get_state(context_) == PA_CONTEXT_READY;
    if (ok) fn(context_);
    pa_threaded_mainloop_unlock(loop_);
    return ok;
}

// Starts one libpulse operation and sleeps until it finishes. True means the operation completed,
// not that the server granted the request. Must not be called on the loop thread or with `mutex_`
// held.
bool PulseBackend::await(const std::function<pa_operation*(pa_context*)>& start) {
    if (!isUp()) return false;
    pa_threaded_mainloop_lock(loop_);
    bool ok = false;
    if (isUp() && pa_context_get_state(context_) == PA_CONTEXT_READY) {
        if (pa_operation* op = start(context_)) {
            // The context is checked too, since a lost connection may leave the operation without
            // a reply.
            while (pa_operation_get_state(op) == PA_OPERATION_RUNNING &&
                   pa_context_get_state(context_) == PA_CONTEXT_READY)
                pa_threaded_mainloop_wait(loop_);
            ok = pa_operation_get_state(op) == PA_OPERATION_DONE;
            // Cancelling keeps a late callback from writing into the caller's data, which may be
            // on a stack frame that is gone by then.
            if (!ok) pa_operation_cancel(op);
            pa_operation_unref(op);
        }
    }
    pa_threaded_mainloop_unlock(loop_);
    return ok;
}

// Asks for the defaults, the sources and the sinks in turn; a step that fails skips the rest. List
// callbacks run once per device with `eol` 0, then once more with a positive value at the end or a
// negative one on error, and only that last call wakes the waiter.
bool PulseBackend::query(Snapshot& out) {
    out.self = this;
    const bool ok =
        await([&out](pa_context* c) {
            return pa_context_get_server_info(
                c,
                [](pa_context*, const pa_server_info* info, void* userdata) {
                    auto* s = static_cast<Snapshot*>(userdata);
                    if (info) {
                        s->defaultSource = info->default_source_name ? info->default_source_name : "";
                        s->defaultSink = info->default_sink_name ? info->default_sink_name : "";
                    }
                    s->self->wake();
                },
                &out);
        }) &&
        await([&out](pa_context* c) {
            return pa_context_get_source_info_list(
                c,
                [](pa_context*, const pa_source_info* info, int eol, void* userdata) {
                    auto* s = static_cast<Snapshot*>(userdata);
                    if (eol < 0) s->failed = true;
                    if (eol) {
                        s->self->wake();
                        return;
                    }
                    // A monitor only repeats what a sink plays.
                    if (info && info->monitor_of_sink == PA_INVALID_INDEX)
                        s->capture.push_back(deviceOf(DeviceKind::Capture, info->name, info->description));
                },
                &out);
        }) &&
        await([&out](pa_context* c) {
            return pa_context_get_sink_info_list(
                c,
                [](pa_context*, const pa_sink_info* info, int eol, void* userdata) {
                    auto* s = static_cast<Snapshot*>(userdata);
                    if (eol < 0) s->failed = true;
                    if (eol) {
                        s->self->wake();
                        return;
                    }
                    if (info) s->render.push_back(deviceOf(DeviceKind::Render, info->name, info->description));
                },
                &out);
        });
    return ok && !out.failed;
}

namespace {

// Sorted so that two lists with the same devices in another order compare equal: {A, B} matches
// {B, A}. A changed description alone is not a list change either.
std::vector<GUID> guidsOf(const std::vector<Device>& list) {
    std::vector<GUID> guids;
    for (const Device& d : list) guids.push_back(d.guid);
    std::sort(guids.begin(), guids.end());
    return guids;
}

}  // namespace

void PulseBackend::runEvents() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [this] { return stopping_ || dirty_ != settled_; });
        if (stopping_) break;
        // Changes up to this count are covered by the coming query. If `dirty_` is 3 here and
        // rises to 4 meanwhile, `settled_` becomes 3 and the loop goes round again.
        const uint64_t target = dirty_;
        // Released for the query because the loop thread's callbacks call markDirty, which needs
        // this mutex; keeping it would deadlock.
        lock.unlock();
        Snapshot snapshot;
        const bool ok = isUp() && query(snapshot);
        lock.lock();
        if (stopping_) break;
        // A failed query counts as a server without devices, and any partial result is thrown
        // away.
        if (!ok) snapshot = Snapshot();
        const bool listChanged =
            guidsOf(snapshot.capture) != guidsOf(capture_) || guidsOf(snapshot.render) != guidsOf(render_);
        capture_ = std::move(snapshot.capture);
        render_ = std::move(snapshot.render);
        defaultSource_ = snapshot.defaultSource;
        defaultSink_ = snapshot.defaultSink;
        const GUID captureNow = currentLocked(DeviceKind::Capture);
        const GUID renderNow = currentLocked(DeviceKind::Render);
        const bool deviceChanged = captureNow != lastCapture_ || renderNow != lastRender_;
        lastCapture_ = captureNow;
        lastRender_ = renderNow;
        // Both signals carry the capture device in use.
        if (listChanged) notifier_.post(DeviceNotifier::Event::ListUpdated, captureNow);
        if (deviceChanged) notifier_.post(DeviceNotifier::Event::DefaultChanged, captureNow);
        // Set after the posts, so a thread in waitSettled that sees the counts match can rely on
        // the notifications being queued already.
        settled_ = target;
        changed_.notify_all();
    }
    settled_ = dirty_;
    changed_.notify_all();
}

// Waits first for the lists to catch up and then for the notifier to go idle, both within one
// deadline: with 500 ms allowed and 200 spent on the lists, the notifier gets about 300. False
// when the lists are not settled in time.
bool PulseBackend::waitSettled(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    {
        std::unique_lock<std::mutex> lock(mutex_);
        if (!changed_.wait_until(lock, deadline, [this] { return stopping_ || settled_ == dirty_; })) return false;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return notifier_.waitIdle(std::max(left, std::chrono::milliseconds(0)));
}

std::vector<Device> PulseBackend::devices(DeviceKind kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!isUp()) return {};
    return kind == DeviceKind::Capture ? capture_ : render_;
}

// Completion callback for operations that report only success or failure. It stores the server's
// answer, which await does not return, so the Success must outlive the operation.
void onSuccess(pa_context*, int success, void* userdata) {
    auto* s = static_cast<Success*>(userdata);
    s->ok = success != 0;
    s->backend->wake();
}

std::vector<ListedDevice> PulseBackend::listed(DeviceKind kind) const {
    std::vector<ListedDevice> list;
    for (const Device& device : devices(kind)) list.push_back(ListedDevice{device.guid, device.description});
    return list;
}

// Needs `mutex_` held. The chosen device wins while it is listed, then the server's default, then
// the first in the list; an empty list gives the all-zero GUID. An absent choice is kept, so it
// takes effect again when the device returns.
GUID PulseBackend::currentLocked(DeviceKind kind) const {
    const std::vector<Device>& list = kind == DeviceKind::Capture ? capture_ : render_;
    const GUID& chosen = kind == DeviceKind::Capture ? chosenCapture_ : chosenRender_;
    const std::string& serverDefault = kind == DeviceKind::Capture ? defaultSource_ : defaultSink_;
    if (!chosen.isNull())
        for (const Device& d : list)
            if (d.guid == chosen) return chosen;
    for (const Device& d : list)
        if (d.name == serverDefault) return d.guid;
    return list.empty() ? GUID() : list.front().guid;
}

GUID PulseBackend::current(DeviceKind kind) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!isUp()) return GUID();
    return currentLocked(kind);
}

// Returns a copy, so the result stays valid when runEvents replaces the lists.
std::optional<Device> PulseBackend::find(DeviceKind kind, const GUID& guid) const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!isUp()) return std::nullopt;
    for (const Device& d : kind == DeviceKind::Capture ? capture_ : render_)
        if (d.guid == guid) return d;
    return std::nullopt;
}

// Accepts only a device that is listed now, so the all-zero GUID cannot be used to clear a choice.
// Updating the last known device along with the choice makes the next comparison in runEvents find
// no difference.
bool PulseBackend::choose(DeviceKind kind, const GUID& guid) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!isUp()) return false;
    const std::vector<Device>& list = kind == DeviceKind::Capture ? capture_ : render_;
    if (std::none_of(list.begin(), list.end(), [&](const Device& d) { return d.guid == guid; })) return false;
    (kind == DeviceKind::Capture ? chosenCapture_ : chosenRender_) = guid;
    // A choice made here is not announced as a change.
    (kind == DeviceKind::Capture ? lastCapture_ : lastRender_) = currentLocked(kind);
    return true;
}

}  // namespace ZefVoice::pulse
