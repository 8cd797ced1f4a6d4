/*
 * Checks how an HTTP API name becomes an address and parameters taken from the configuration
 * store, and that sends through a tunnel reach a server and bring their replies back. The address
 * and parameter tests call the free functions directly on a test host's store. The send test runs
 * a local server and a small tunnel that collects replies under a mutex, which the test then
 * polls.
 */
#include "runtime/net/ZefTunnels.h"

#include <gtest/gtest.h>

#include <mutex>

#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "host/datamodel/HttpPacketCreator.h"
#include "runtime/net/TunnelUtil.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/TestHost.h"

namespace {

using Config::Ids::kAppListServiceUrl;
using Config::Ids::kCaptchaServiceUrl;
using Config::Ids::kLanguage;
using Config::Ids::kRealRegion;
using Config::Ids::kSelectedRegion;

class HttpTunnel : public Net::ZefHttpTunnelBase<HttpTunnel> {
public:
    HttpTunnel() { attachHttpTunnel(); }
    // Detached here and not left to the base, because the mutex and the reply list are destroyed
    // before the base destructor runs.
    ~HttpTunnel() { detachHttpTunnel(); }
    void onHttpReply(const std::string& apiName, unsigned status, boost::shared_ptr<ZefData::BaseHttpPacket>,
                     const std::string& body) override {
        std::lock_guard<std::mutex> lock(mutex);
        replies.push_back(apiName + " " + std::to_string(status) + " " + body);
    }
    std::mutex mutex;
    std::vector<std::string> replies;
};

TEST(HttpTunnelAddresses, AddressesComeFromTheStoreByApiName) {
    ZefTest::TestHost host;
    auto config = host.config();
    config->setString(kAppListServiceUrl, "http://apps.example/list");
    config->setString(kCaptchaServiceUrl, "http://img.example/captcha");
    // Names match without regard to case but only as a whole: "app/lite_info", a mere prefix of a
    // known name, yields an empty address, as does an empty name.
    struct Case {
        const char* api;
        const char* url;
    } cases[] = {
        {"image", "http://img.example/captcha"},
        {"IMAGE", "http://img.example/captcha"},
        {"app/lite_info_list", "http://apps.example/list"},
        {"App/Lite_Info_List", "http://apps.example/list"},
        {"app/lite_info", ""},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(getRequestUrl(c.api), c.url) << c.api;
}

TEST(HttpTunnelAddresses, ParametersOnlyForTheApplicationList) {
    ZefTest::TestHost host;
    auto config = host.config();
    // Must be stored before the first call that builds the list's parameters in this process, as
    // the locale read then stays.
    config->setString(kLanguage, "en");
    config->setString(kRealRegion, "EU");

    Net::HttpParams params;
    buildRequestParams("image", params);
    EXPECT_TRUE(params.empty());
    buildRequestParams("something/else", params);
    EXPECT_TRUE(params.empty());

    // Without a chosen region the reported one is sent.
    buildRequestParams("APP/LITE_INFO_LIST", params);
    EXPECT_EQ(params, (Net::HttpParams{{"locale", "en"}, {"country", "EU"}}));

    // The locale is read once for the process; the country follows the store on every call.
    config->setString(kLanguage, "de");
    // The reported region is still "EU" in the store, so "NA" below shows that a chosen region
    // takes precedence.
    config->setString(kSelectedRegion, "NA");
    params.clear();
    buildRequestParams("app/lite_info_list", params);
    EXPECT_EQ(params, (Net::HttpParams{{"locale", "en"}, {"country", "NA"}}));
}

TEST(HttpTunnelSend, UrlOrConfiguredAddressReachTheServer) {
    ZefTest::TestHost host;
    ZefTest::HttpTestServer server;
    server.setResponse("/captcha", {200, "png"});
    server.setResponse("/direct", {200, "direct"});
    host.config()->setString(kCaptchaServiceUrl, server.url("/captcha"));

    HttpTunnel tunnel;
    auto request = Data::HttpPacketCreator::createCaptchaImageGetRequest();
    request->setKey("k1");
    // An explicit url is used as it is: no parameters are added.
    ASSERT_TRUE(tunnel.sendHttpRequest("image", server.url("/direct"), request));
    ASSERT_TRUE(server.waitForRequests(1, std::chrono::seconds(10)));
    // Without one, the address of the API's configuration id.
    ASSERT_TRUE(tunnel.sendHttpRequest("image", "", request));
    ASSERT_TRUE(server.waitForRequests(2, std::chrono::seconds(10)));

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    std::vector<std::string> paths{requests[0].path, requests[1].path};
    std::sort(paths.begin(), paths.end());
    EXPECT_EQ(paths, (std::vector<std::string>{"/captcha", "/direct"}));
    // The query holds the request's own key field and nothing else, with the explicit url as well
    // as with the configured one.
    for (const auto& r : requests) EXPECT_EQ(r.query, "key=k1") << r.path;

    // A request seen by the server does not mean its reply is back yet. The loop allows 500 rounds
    // of 20 ms, about 10 seconds; the lock is released before each sleep so that onHttpReply can
    // get in.
    for (int i = 0; i < 500; ++i) {
        {
            std::lock_guard<std::mutex> lock(tunnel.mutex);
            if (tunnel.replies.size() == 2) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::lock_guard<std::mutex> lock(tunnel.mutex);
    // The replies may come in either order, so they are sorted before the comparison. If the wait
    // ran out, the comparison fails here.
    std::sort(tunnel.replies.begin(), tunnel.replies.end());
    EXPECT_EQ(tunnel.replies, (std::vector<std::string>{"image 200 direct", "image 200 png"}));
}

}  // namespace
