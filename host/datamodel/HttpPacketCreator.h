#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "schema/HttpPackets.h"

namespace ZefData {

// Request of the API "image": asks for the captcha image of a key. Sent as the query
// "key=<key>".
class CaptchaImageGetRequest : public BaseHttpPacket {
public:
    std::string serialize() const override;
    // Requests are never read back from a body.
    bool parse(const std::string& body) override;

    const std::string& key() const { return key_; }
    void setKey(const std::string& key) { key_ = key; }

private:
    std::string key_;
};

// Request of the API "app/lite_info_list": asks for the records of some applications. Sent as
// the query "app_ids=<id>,<id>,..." (URL-encoded), ids in the order added.
class AppLiteInfoListRequest : public BaseHttpPacket {
public:
    std::string serialize() const override;
    bool parse(const std::string& body) override;

    const std::vector<uint32_t>& appIds() const { return appIds_; }
    std::vector<uint32_t>& appIds() { return appIds_; }
    void addAppId(uint32_t appId) { appIds_.push_back(appId); }

private:
    std::vector<uint32_t> appIds_;
};

}  // namespace ZefData

namespace Data {

// Makes the request packets of the HTTP APIs.
class HttpPacketCreator {
public:
    static boost::shared_ptr<ZefData::CaptchaImageGetRequest> createCaptchaImageGetRequest();
    static boost::shared_ptr<ZefData::AppLiteInfoListRequest> createAppLiteInfoListRequest();
};

}  // namespace Data
