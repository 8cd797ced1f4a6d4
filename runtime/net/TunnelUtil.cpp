/*
 * Turns raw bytes into protobuf messages and works out the address and parameters of a web API
 * request. Both come from the configuration store, and without a store they are empty rather than
 * a failure. The process language is the only value kept between calls.
 */
#include "runtime/net/TunnelUtil.h"

#include <google/protobuf/message_lite.h>

#include <boost/algorithm/string/predicate.hpp>
#include <mutex>

#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "runtime/ObjectGetters.h"
#include "runtime/net/WebApiNames.h"

bool parsePacket(google::protobuf::MessageLite& message, const char* data, int length) {
    try {
        // Null data with length 0 passes as an empty body; the refused cases clear the message
        // here because no parse runs to do it.
        if (length < 0 || (length > 0 && !data)) {
            message.Clear();
            return false;
        }
        return message.ParseFromArray(data, length) && message.IsInitialized();
    } catch (...) {
        return false;
    }
}

std::string getRequestUrl(const std::string& apiName) {
    uint32_t id = 0;
    if (boost::iequals(apiName, WebApi::kAppLiteInfoList)) {
        id = Config::Ids::kAppListServiceUrl;
    } else if (boost::iequals(apiName, WebApi::kCaptchaImage)) {
        id = Config::Ids::kCaptchaServiceUrl;
    } else {
        return std::string();
    }
    std::string url;
    if (std::shared_ptr<Config::IZefConfig> config = getConfig()) config->getString(id, url);
    return url;
}

namespace {

// The language of the process: read from the store the first time it is needed and kept.
std::mutex g_localeMutex;
std::string g_locale;

std::string processLocale(const std::shared_ptr<Config::IZefConfig>& config) {
    std::lock_guard<std::mutex> lock(g_localeMutex);
    // Empty also means not read yet, so a read that yields nothing is tried again on the next
    // call.
    if (g_locale.empty() && config) config->getString(Config::Ids::kLanguage, g_locale);
    return g_locale;
}

}  // namespace

void buildRequestParams(const std::string& apiName, Net::HttpParams& params) {
    if (!boost::iequals(apiName, WebApi::kAppLiteInfoList)) return;
    std::shared_ptr<Config::IZefConfig> config = getConfig();
    params.emplace_back("locale", processLocale(config));
    std::string country;
    // The real region is read only when the read of the selected one returns false.
    if (config && !config->getString(Config::Ids::kSelectedRegion, country)) {
        config->getString(Config::Ids::kRealRegion, country);
    }
    params.emplace_back("country", country);
}
