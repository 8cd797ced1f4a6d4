/*
 * Checks with libpulse that a sound server answers before libcanberra is tried, then plays files
 * one at a time from a bounded queue on a thread of its own. open() probes, connects and only then
 * starts that thread, which from there on uses the context without a lock; the destructor joins it
 * before destroying the context. The mutex guards the queue and the busy and stopping flags, and
 * one condition variable announces changes to both the thread and waitIdle().
 */
#include "host/sound/CanberraSoundPlayer.h"

#include <canberra.h>
#include <pulse/pulseaudio.h>

#include <cstdlib>

#include "host/basekit/Logger.h"

namespace Sound {

namespace {

// Whether a sound server answers at `server` within `timeout`, asked the way libcanberra will
// ask but never starting one (libpulse may start a daemon for a client that lets it). On
// success `address` is where it answered.
bool serverAnswers(const std::string& server, std::chrono::milliseconds timeout, std::string* address,
                   std::string* error) {
    pa_mainloop* loop = pa_mainloop_new();
    if (!loop) {
        *error = "cannot make a libpulse loop";
        return false;
    }
    pa_context* context = pa_context_new(pa_mainloop_get_api(loop), "zefhost sound check");
    bool ready = false;
    if (!context) {
        *error = "cannot make a libpulse context";
    } else if (pa_context_connect(context, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN,
                                  nullptr) < 0) {
        *error = pa_strerror(pa_context_errno(context));
    } else {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            const pa_context_state_t state = pa_context_get_state(context);
            if (state == PA_CONTEXT_READY) {
                ready = true;
                break;
            }
            if (!PA_CONTEXT_IS_GOOD(state)) {
                *error = pa_strerror(pa_context_errno(context));
                break;
            }
            // The time left is worked out anew on each pass, so state changes do not extend the
            // wait. libpulse takes it in microseconds: with 2 s allowed and 0.5 s gone, the poll
            // sleeps 1500000 at most.
            const auto left = std::chrono::duration_cast<std::chrono::microseconds>(deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                *error = "no answer within " + std::to_string(timeout.count()) + " ms";
                break;
            }
            if (pa_mainloop_prepare(loop, static_cast<int>(left.count())) < 0 || pa_mainloop_poll(loop) < 0 ||
                pa_mainloop_dispatch(loop) < 0) {
                *error = "libpulse loop failed";
                break;
            }
        }
        if (ready) {
            // Copied now, because the string belongs to the context, which is released below.
            const char* at = pa_context_get_server(context);
            *address = at ? at : (server.empty() ? "the default address" : server);
        }
        pa_context_disconnect(context);
    }
    if (context) pa_context_unref(context);
    pa_mainloop_free(loop);
    return ready;
}

}  // namespace

std::shared_ptr<CanberraSoundPlayer> CanberraSoundPlayer::open(const std::string& server,
                                                               std::chrono::milliseconds timeout, std::string* error) {
    std::string address, why;
    if (!serverAnswers(server, timeout, &address, &why)) {
        if (error) *error = why;
        return nullptr;
    }
    // Done only after the probe succeeded, so a server that does not answer leaves the environment
    // as it was.
    if (!server.empty()) ::setenv("PULSE_SERVER", server.c_str(), 1);
    std::shared_ptr<CanberraSoundPlayer> player(new CanberraSoundPlayer());
    if (!player->openContext(&why)) {
        if (error) *error = why;
        return nullptr;
    }
    player->description_ = "libcanberra on the sound server at " + address;
    // Started last, since the thread uses context_ without a lock. It holds a plain pointer: a
    // shared one would keep the player alive, and the destructor, which ends the thread, would not
    // run.
    player->thread_ = std::thread([p = player.get()] { p->run(); });
    return player;
}

// Each step runs only if the one before succeeded. On failure context_ ends up null, which
// playNow() answers with CA_ERROR_STATE, so run() tries a new connection at the next file.
bool CanberraSoundPlayer::openContext(std::string* error) {
    int rc = ca_context_create(&context_);
    // Only the sound server: libcanberra's other drivers would play past it, straight to a
    // device the server may hold.
    if (rc == CA_SUCCESS) rc = ca_context_set_driver(context_, "pulse");
    if (rc == CA_SUCCESS) rc = ca_context_change_props(context_, CA_PROP_APPLICATION_NAME, "zefhost", nullptr);
    if (rc == CA_SUCCESS) rc = ca_context_open(context_);
    if (rc == CA_SUCCESS) return true;
    if (error) *error = std::string("libcanberra: ") + ca_strerror(rc);
    closeContext();
    return false;
}

void CanberraSoundPlayer::closeContext() {
    if (context_) ca_context_destroy(context_);
    context_ = nullptr;
}

CanberraSoundPlayer::~CanberraSoundPlayer() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Set under the lock so that the thread cannot miss it between testing its condition and
        // going to sleep. Files still queued are dropped, as run() tests this flag first.
        stopping_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    closeContext();
}

void CanberraSoundPlayer::play(const std::string& path) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (stopping_) return;
        // The file in hand has already left the queue: with one being handed over and 8 waiting,
        // the next is dropped.
        if (queue_.size() >= kMaxQueued) {
            Logger::LogA(1, "ZefSound", "play_sound_dropped|path=%s", path.c_str());
            return;
        }
        queue_.push_back(path);
    }
    changed_.notify_all();
}

bool CanberraSoundPlayer::waitIdle(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, timeout, [this] { return queue_.empty() && !busy_; });
}

void CanberraSoundPlayer::run() {
    for (;;) {
        std::string path;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            changed_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            path = std::move(queue_.front());
            queue_.pop_front();
            // Set in the same locked step as the removal; otherwise waitIdle() could see an empty
            // queue while this file is still to be played.
            busy_ = true;
        }
        int rc = playNow(path);
        // The server went away or restarted: one new connection, then the file once more.
        if (rc == CA_ERROR_DISCONNECTED || rc == CA_ERROR_STATE) {
            closeContext();
            std::string why;
            // If reconnecting fails, rc keeps the first error, and that is the one logged.
            rc = openContext(&why) ? playNow(path) : rc;
        }
        if (rc == CA_SUCCESS) {
            Logger::LogA(0, "ZefSound", "play_sound|path=%s", path.c_str());
        } else {
            Logger::LogA(1, "ZefSound", "play_sound_failed|path=%s|err=%s", path.c_str(), ca_strerror(rc));
        }
        {
            std::lock_guard<std::mutex> lock(mutex_);
            busy_ = false;
        }
        changed_.notify_all();
    }
}

int CanberraSoundPlayer::playNow(const std::string& path) {
    if (!context_) return CA_ERROR_STATE;
    ca_proplist* props = nullptr;
    int rc = ca_proplist_create(&props);
    if (rc != CA_SUCCESS) return rc;
    rc = ca_proplist_sets(props, CA_PROP_MEDIA_FILENAME, path.c_str());
    if (rc == CA_SUCCESS) rc = ca_proplist_sets(props, CA_PROP_MEDIA_ROLE, "event");
    // Returns once the server has the stream; the sound plays on without the caller.
    if (rc == CA_SUCCESS) rc = ca_context_play_full(context_, nextId_++, props, nullptr, nullptr);
    ca_proplist_destroy(props);
    return rc;
}

}  // namespace Sound
