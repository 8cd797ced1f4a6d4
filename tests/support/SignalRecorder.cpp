/*
 * Keeps recorded emissions in one list under one mutex: append() adds to it from whichever thread
 * emits, and the queries scan it and return copies, which stay valid after later recordings or
 * clear().
 */
#include "tests/support/SignalRecorder.h"

namespace ZefTest {

SignalRecorder::SignalRecorder(Framework::SignalManager2& manager)
    : manager_(manager),
      connections_(std::make_shared<nsNamedSigslot::ObjectContainer<nsNamedSigslot::ObjectBase>>()) {}

// Handlers capture `this`, so they are released here in the body, while the mutex and list still
// exist.
SignalRecorder::~SignalRecorder() { connections_->release(); }

void SignalRecorder::append(Emission emission) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        emissions_.push_back(std::move(emission));
    }
    recorded_.notify_all();
}

size_t SignalRecorder::count(const std::string& name) const {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const Emission& e : emissions_) n += e.name == name ? 1 : 0;
    return n;
}

std::vector<std::string> SignalRecorder::sequence() const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> names;
    names.reserve(emissions_.size());
    for (const Emission& e : emissions_) names.push_back(e.name);
    return names;
}

std::vector<SignalRecorder::Emission> SignalRecorder::emissionsOf(const std::string& name,
                                                                  std::type_index signature) const {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<Emission> result;
    for (const Emission& e : emissions_) {
        // calls() casts `args` to the tuple of `signature` without a check, so the name alone is
        // not enough.
        if (e.name == name && e.signature == signature) result.push_back(e);
    }
    return result;
}

bool SignalRecorder::waitFor(const std::string& name, size_t times, std::chrono::milliseconds timeout) const {
    std::unique_lock<std::mutex> lock(mutex_);
    // The whole list is recounted on each wake, so emissions from before the call count too, and
    // `times` 0 succeeds at once.
    return recorded_.wait_for(lock, timeout, [&] {
        size_t n = 0;
        for (const Emission& e : emissions_) n += e.name == name ? 1 : 0;
        return n >= times;
    });
}

void SignalRecorder::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    emissions_.clear();
}

}  // namespace ZefTest
