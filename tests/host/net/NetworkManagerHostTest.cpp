/*
 * Checks the manager from the host's side. One test looks it up in the object registry of a
 * running test host, stops the host and then uses the pointer it still holds. The other needs no
 * host or socket: it gives a manager a recording router, sends relay data out through it and feeds
 * incoming relay bytes back to a handler.
 */
#include <gtest/gtest.h>

#include <memory>

#include "host/linkhub/Keys.h"
#include "host/linkhub/ObjBase.h"
#include "host/net/IZefC2CMessageRouter.h"
#include "host/net/ZefNetworkManager.h"
#include "host/setup/HostSetup.h"
#include "tests/support/TestHost.h"

namespace {

TEST(NetworkManagerHost, TheHostRegistersOneManagerAndStopsItWithTheHost) {
    ZefTest::TestHost testHost;
    ZefHost::HostSetup& host = testHost.host();

    auto registry = Framework::GetObjBase();
    auto first = registry->getObject<Net::IZefNetworkManager>(Keys::kNetworkManager);
    auto second = registry->getObject<Net::IZefNetworkManager>(Keys::kNetworkManager);
    ASSERT_TRUE(first);
    EXPECT_EQ(first, second);
    ASSERT_NE(dynamic_cast<Net::ZefNetworkManager*>(first.get()), nullptr);
    // With an address set, the refusal of connect() below comes from the stop and not from an
    // empty address list.
    first->setServerAddresses({"127.0.0.1:1"});

    host.stop();
    EXPECT_FALSE(registry->isRegistered(Keys::kNetworkManager));
    // A module that still holds the manager finds it stopped, not gone.
    EXPECT_FALSE(first->connect());
    EXPECT_FALSE(first->sendEmptyRequest(272, Net::StatusCallback(), 0));
}

// Records calls instead of sending. The prefix shows which of the two methods was chosen, and both
// report success, so a false from the manager cannot come from here.
class FakeRouter : public Net::IZefC2CMessageRouter {
public:
    bool sendRelayData(unsigned long long target, const char* data, unsigned length, Net::StatusCallback,
                       unsigned long long) override {
        calls.push_back("alt:" + std::to_string(target) + ":" + std::string(data, length));
        return true;
    }
    bool sendRelayData2(unsigned long long target, const char* data, unsigned length, Net::StatusCallback,
                        unsigned long long) override {
        calls.push_back("main:" + std::to_string(target) + ":" + std::string(data, length));
        return true;
    }
    std::vector<std::string> calls;
};

TEST(NetworkManagerRelay, RelayedBytesGoThroughTheRouterAndComeBackToTheHost) {
    Net::ZefNetworkManager net;
    // Without a router there is nowhere to send, so the call is refused.
    EXPECT_FALSE(net.sendRelayData(5, "x", false));

    auto router = std::make_shared<FakeRouter>();
    auto other = std::make_shared<FakeRouter>();
    net.setC2CMessageRouter(router);
    // The last argument picks the route: false ends in sendRelayData ("alt"), true in
    // sendRelayData2 ("main").
    EXPECT_TRUE(net.sendRelayData(5, "to-five", false));
    EXPECT_TRUE(net.sendRelayData(6, "to-six", true));
    EXPECT_EQ(router->calls, (std::vector<std::string>{"alt:5:to-five", "main:6:to-six"}));

    net.clearC2CMessageRouter(other);  // not the one set: kept
    // Empty data is still handed on, which makes this the third recorded call.
    EXPECT_TRUE(net.sendRelayData(7, "", false));
    net.clearC2CMessageRouter(router);
    EXPECT_FALSE(net.sendRelayData(8, "gone", false));
    EXPECT_EQ(router->calls.size(), 3u);

    std::vector<std::string> relayed;
    net.setRelayDataHandler([&](const char* data, unsigned length) { relayed.emplace_back(data, length); });
    net.onRelayData("payload", 7);
    // Null data must arrive with length zero whatever length came with it, since the handler
    // builds a string from the pair.
    net.onRelayData(nullptr, 3);
    EXPECT_EQ(relayed, (std::vector<std::string>{"payload", ""}));
}

}  // namespace
