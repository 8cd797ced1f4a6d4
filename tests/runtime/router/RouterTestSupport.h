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
#include "runtime/load/Registration.h"
#include "runtime/router/NetworkRouterManager.h"
#include "tests/support/EventRecorder.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/TestHost.h"

namespace RouterTest {

using namespace std::chrono_literals;

template <class T>
using Recorder = ZefTest::EventRecorder<T>;

// Registers the network router manager under its key, as the module's load-time code does.
inline std::shared_ptr<void> registerNetworkRouterManager() {
    return ZefCore::registerModuleClass<ZefCore::INetworkRouterManager, ZefCore::NetworkRouterManager>(
        Keys::kNetworkRouterManager);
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
