/*
 * Builds the query text of two HTTP requests and hands out empty packets for them. A caller
 * creates a packet, sets its key or adds its ids, and then serializes it; both parse methods
 * refuse whatever body they get.
 */
#include "host/datamodel/HttpPacketCreator.h"

#include <boost/make_shared.hpp>

#include "host/net/HttpTransfer.h"

namespace ZefData {

std::string CaptchaImageGetRequest::serialize() const { return "key=" + Net::urlEncode(key_); }

bool CaptchaImageGetRequest::parse(const std::string&) { return false; }

std::string AppLiteInfoListRequest::serialize() const {
    std::string ids;
    for (uint32_t id : appIds_) {
        if (!ids.empty()) ids += ',';
        ids += std::to_string(id);
    }
    // The list is joined first and encoded as one value, so the commas go through urlEncode too.
    return "app_ids=" + Net::urlEncode(ids);
}

bool AppLiteInfoListRequest::parse(const std::string&) { return false; }

}  // namespace ZefData

namespace Data {

boost::shared_ptr<ZefData::CaptchaImageGetRequest> HttpPacketCreator::createCaptchaImageGetRequest() {
    return boost::make_shared<ZefData::CaptchaImageGetRequest>();
}

boost::shared_ptr<ZefData::AppLiteInfoListRequest> HttpPacketCreator::createAppLiteInfoListRequest() {
    return boost::make_shared<ZefData::AppLiteInfoListRequest>();
}

}  // namespace Data
