#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "host/framework/SignalManager2.h"

namespace {

using Framework::SignalManager2;
using Container = nsNamedSigslot::ObjectContainer<nsNamedSigslot::ObjectBase>;

// An owner as the managers are written: the container is made in the constructor and released
// at the top of the destructor, before the state its handler uses goes.
class Owner {
public:
    Owner(SignalManager2& manager, std::function<void(Owner&, int)> body) : body_(std::move(body)) {
        container_->add(manager.connect<void(int)>(
            "Ping", [this](int v) { onPing(v); }, "Owner::onPing"));
    }
    ~Owner() { container_->release(); }

    std::vector<int>& state() { return *state_; }

private:
    void onPing(int v) { body_(*this, v); }

    std::shared_ptr<Container> container_ = std::make_shared<Container>();
    std::unique_ptr<std::vector<int>> state_ = std::make_unique<std::vector<int>>();
    std::function<void(Owner&, int)> body_;
};

TEST(ObjectContainer, ReleaseWaitsForAHandlerRunningOnAnotherThread) {
    SignalManager2 manager;
    auto signal = manager.createSignal<void(int)>("Ping");
    std::atomic<int> calls{0};
    std::atomic<int> step{0};
    int handlerEndedAt = 0;
    int releaseEndedAt = 0;
    std::promise<void> entered;
    std::promise<void> go;
    std::shared_future<void> goFuture = go.get_future().share();

    auto owner = std::make_unique<Owner>(manager, [&](Owner& self, int v) {
        ++calls;
        entered.set_value();
        goFuture.wait();
        self.state().push_back(v);  // the owner must still be whole here
        handlerEndedAt = ++step;
    });

    std::thread emitter([&] { manager.emitSignal<void(int)>("Ping", 1); });
    entered.get_future().wait();
    std::atomic<bool> released{false};
    std::thread releaser([&] {
        owner.reset();
        releaseEndedAt = ++step;
        released = true;
    });

    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(released.load()) << "the release returned while its handler was still running";
    go.set_value();
    emitter.join();
    releaser.join();
    EXPECT_LT(handlerEndedAt, releaseEndedAt);

    // The released handler is never called again.
    manager.emitSignal<void(int)>("Ping", 2);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(signal->connectionCount(), 0u);
}

TEST(ObjectContainer, OwnerReleasedFromWithinItsOwnHandlerDoesNotWaitForItself) {
    SignalManager2 manager;
    auto signal = manager.createSignal<void(int)>("Ping");
    std::vector<int> calls;
    std::unique_ptr<Owner> owner;
    // The first call emits again; the nested call destroys the owner, so two calls of the same
    // connection are on this thread's stack when the release runs.
    owner = std::make_unique<Owner>(manager, [&](Owner&, int depth) {
        calls.push_back(depth);
        if (depth == 0) {
            manager.emitSignal<void(int)>("Ping", 1);
        } else {
            owner.reset();
        }
    });
    int others = 0;
    auto other = manager.connect<void(int)>("Ping", [&others](int) { ++others; }, "Test::onPing");

    manager.emitSignal<void(int)>("Ping", 0);
    EXPECT_FALSE(owner);
    EXPECT_EQ(calls, std::vector<int>({0, 1}));
    EXPECT_EQ(others, 2);  // the nested and the outer emission both go on to the next handler
    manager.emitSignal<void(int)>("Ping", 0);
    EXPECT_EQ(calls.size(), 2u);
    EXPECT_EQ(others, 3);
}

TEST(ObjectContainer, ReleasedConnectionStillHeldElsewhereIsNotCalled) {
    SignalManager2 manager;
    auto signal = manager.createSignal<void()>("Held");
    int calls = 0;
    Container container;
    auto connection = manager.connect<void()>("Held", [&calls] { ++calls; }, "Test::onHeld");
    container.add(connection);
    container.release();
    manager.emitSignal<void()>("Held");
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(container.size(), 0u);
}

}  // namespace
