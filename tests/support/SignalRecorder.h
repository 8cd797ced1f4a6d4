#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <tuple>
#include <type_traits>
#include <typeindex>
#include <typeinfo>
#include <vector>

#include "host/framework/SignalManager2.h"

namespace ZefTest {

// Records the emissions of named signals, from any thread, for assertions: which names were
// emitted in which order, how often, and with which arguments.
//
//   SignalRecorder rec;
//   rec.record<void(unsigned int, uint64_t)>("BuddyDeleted");
//   ... code under test ...
//   ASSERT_TRUE(rec.waitFor("BuddyDeleted", 1));
//   auto calls = rec.calls<void(unsigned int, uint64_t)>("BuddyDeleted");
//   EXPECT_EQ(std::get<1>(calls[0]), 42u);
class SignalRecorder {
public:
    // The arguments of one emission of `Sig`, as a tuple of values.
    template <class Sig>
    struct Args;
    template <class... P>
    struct Args<void(P...)> {
        using Tuple = std::tuple<std::decay_t<P>...>;
    };

    explicit SignalRecorder(Framework::SignalManager2& manager = *SingletonT<Framework::SignalManager2>::getInstance());
    // Disconnects before anything else goes, waiting for recordings under way on other threads.
    ~SignalRecorder();
    SignalRecorder(const SignalRecorder&) = delete;
    SignalRecorder& operator=(const SignalRecorder&) = delete;

    // Starts recording `name` as `Sig`; false when the manager refuses the connection (the
    // name is bound to another signature).
    template <class Sig>
    bool record(const std::string& name) {
        return recordWith<Sig>(name, std::make_index_sequence<std::tuple_size<typename Args<Sig>::Tuple>::value>());
    }

    // Emissions of `name` recorded so far.
    size_t count(const std::string& name) const;
    // The names of all recorded emissions, in the order they happened.
    std::vector<std::string> sequence() const;
    // The arguments of each recorded emission of `name` that was recorded as `Sig`, in order.
    template <class Sig>
    std::vector<typename Args<Sig>::Tuple> calls(const std::string& name) const {
        std::vector<typename Args<Sig>::Tuple> result;
        for (const Emission& e : emissionsOf(name, std::type_index(typeid(Sig)))) {
            result.push_back(*std::static_pointer_cast<const typename Args<Sig>::Tuple>(e.args));
        }
        return result;
    }
    // Waits until `name` has been recorded at least `times` times; false on timeout.
    bool waitFor(const std::string& name, size_t times,
                 std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) const;
    void clear();

private:
    struct Emission {
        std::string name;
        std::type_index signature;
        std::shared_ptr<const void> args;
    };

    template <class Sig, size_t... I>
    bool recordWith(const std::string& name, std::index_sequence<I...>);

    void append(Emission emission);
    std::vector<Emission> emissionsOf(const std::string& name, std::type_index signature) const;

    Framework::SignalManager2& manager_;
    mutable std::mutex mutex_;
    mutable std::condition_variable recorded_;
    std::vector<Emission> emissions_;
    std::shared_ptr<nsNamedSigslot::ObjectContainer<nsNamedSigslot::ObjectBase>> connections_;
};

template <class Sig, size_t... I>
bool SignalRecorder::recordWith(const std::string& name, std::index_sequence<I...>) {
    using Tuple = typename Args<Sig>::Tuple;
    auto handler = [this, name](std::tuple_element_t<I, Tuple>... args) {
        append(Emission{name, std::type_index(typeid(Sig)), std::make_shared<const Tuple>(std::move(args)...)});
    };
    auto connection = manager_.connect<Sig>(name, std::function<Sig>(handler), "SignalRecorder::record");
    if (!connection) return false;
    connections_->add(std::move(connection));
    return true;
}

}  // namespace ZefTest
