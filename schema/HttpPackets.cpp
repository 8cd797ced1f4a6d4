#include "schema/HttpPackets.h"

#include <json/value.h>

#include <exception>
#include <utility>

#include "schema/JsonText.h"

namespace ZefData {

std::string CaptchaImageGetReply::serialize() const { return std::string(); }

bool CaptchaImageGetReply::parse(const std::string& body) {
    if (&body != &image_) image_ = body;
    return true;
}

std::string AppLiteInfoListReply::serialize() const { return std::string(); }

namespace {

// Reads one element of "apps" into a record. jsoncpp throws on values it cannot convert
// (negative or oversized numbers, strings as numbers, arrays as text); the caller catches.
AppLiteInfo readApp(const Json::Value& app) {
    AppLiteInfo info;
    const Json::Value& appId = app["app_id"];
    if (!appId.isNull()) info.app_id = appId.asUInt();
    const Json::Value& name = app["name"];
    if (!name.isNull()) info.name = name.asString();
    const Json::Value& iconUrl = app["icon_url"];
    if (!iconUrl.isNull()) info.icon_url = iconUrl.asString();
    const Json::Value& flag = app["flag"];
    if (!flag.isNull()) info.flag = flag.asUInt();
    return info;
}

}  // namespace

bool AppLiteInfoListReply::parse(const std::string& body) {
    parseError_.clear();
    std::vector<AppLiteInfo> parsed;
    try {
        Json::Value root;
        std::string error;
        if (!ZefData::parseJsonText(body, root, &error)) {
            parseError_ = "not json: " + error;
            return false;
        }
        // Const access: looking a member up must not add it, and on a root that is neither an
        // object nor null jsoncpp throws, which counts as a failed body.
        const Json::Value& constRoot = root;
        const Json::Value& apps = constRoot["apps"];
        if (apps.isArray()) {
            for (Json::ArrayIndex i = 0; i < apps.size(); ++i) {
                const Json::Value& app = apps[i];
                if (!app.isObject()) continue;
                parsed.push_back(readApp(app));
            }
        }
    } catch (const std::exception& e) {
        parseError_ = std::string("bad value: ") + e.what();
        return false;
    } catch (...) {
        parseError_ = "bad value";
        return false;
    }
    apps_.insert(apps_.end(), std::make_move_iterator(parsed.begin()),
                 std::make_move_iterator(parsed.end()));
    return true;
}

}  // namespace ZefData
