#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ZefData {

// Root of the HTTP packet family: the requests and replies that travel through the host's HTTP
// manager. Not a protobuf message; handled through shared pointers to this base.
class BaseHttpPacket {
public:
    // The packet's wire form. For a request it is the URL-encoded query text the HTTP manager
    // appends to the request address; replies are never serialised and give an empty string.
    virtual std::string serialize() const = 0;
    // Reads a reply body. Never throws: a body it cannot read gives false.
    virtual bool parse(const std::string& body) = 0;
    virtual ~BaseHttpPacket() = default;
};

// Reply of the API "image": the raw captcha image file.
class CaptchaImageGetReply : public BaseHttpPacket {
public:
    std::string serialize() const override;
    // Keeps the body byte for byte (NUL bytes included); always succeeds.
    bool parse(const std::string& body) override;

    const std::string& image() const { return image_; }

private:
    std::string image_;
};

// One application of the application list.
struct AppLiteInfo {
    uint32_t app_id = 0;
    std::string name;
    std::string icon_url;
    uint32_t flag = 0;
};

// Reply of the API "app/lite_info_list": JSON with an "apps" array of objects.
class AppLiteInfoListReply : public BaseHttpPacket {
public:
    std::string serialize() const override;
    // Appends one record per object element of "apps", in order. False, with the list left as
    // it was, for a body that is not JSON or whose values cannot be read as the record's types
    // (a root that is neither an object nor null, a negative or too large id, a text given as
    // an array, ...): a hostile body never adds half of its records.
    bool parse(const std::string& body) override;

    const std::vector<AppLiteInfo>& apps() const { return apps_; }
    // Why the last parse failed, for the caller's log line; empty after a success.
    const std::string& parseError() const { return parseError_; }

private:
    std::vector<AppLiteInfo> apps_;
    std::string parseError_;
};

}  // namespace ZefData
