#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/linkhub/Keys.h"
#include "host/linkhub/ObjBase.h"
#include "host/net/ZefNetworkManager.h"
#include "runtime/router/NetworkRouterManager.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/TestHost.h"

namespace RouterTest {

using namespace std::chrono_literals;

// Things recorded on one thread and awaited on another.
template <class T>
class Recorder {
public:
    void add(T value) {
        std::lock_guard<std::mutex> lock(mutex_);
        items_.push_back(std::move(value));
        changed_.notify_all();
    }
    std::vector<T> items() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_;
    }
    size_t size() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return items_.size();
    }
    bool waitFor(size_t count, std::chrono::milliseconds timeout = 10s) const {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, timeout, [&] { return items_.size() >= count; });
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<T> items_;
};

// Registers the network router manager under its key, as the module's load-time code does: the
// creator only constructs it, the destroyer deletes it through its interface.
inline std::shared_ptr<void> registerNetworkRouterManager() {
    return Framework::GetObjBase()->registerClass(
        Keys::kNetworkRouterManager,
        []() -> void* { return static_cast<ZefCore::INetworkRouterManager*>(new ZefCore::NetworkRouterManager()); },
        [](void* object) { delete static_cast<ZefCore::INetworkRouterManager*>(object); });
}

// A host in a temporary folder whose network manager is connected to a loopback peer, and the
// network router manager's key registered.
class ConnectedHost : public ::testing::Test {
protected:
    void SetUp() override {
        network()->setServerAddresses({peer.address()});
        ASSERT_TRUE(network()->connect());
        ASSERT_TRUE(waitConnected());
        ASSERT_TRUE(peer.waitForConnections(1));
    }
    void TearDown() override { network()->stop(); }

    std::shared_ptr<Net::ZefNetworkManager> network() { return host.host().networkManager(); }

    bool waitConnected(std::chrono::milliseconds timeout = 10s) {
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        while (!network()->isConnected()) {
            if (std::chrono::steady_clock::now() > deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    ZefTest::TestHost host;
    ZefTest::LoopbackPeer peer;
    std::shared_ptr<void> routerManagerClass = registerNetworkRouterManager();
};

}  // namespace RouterTest
