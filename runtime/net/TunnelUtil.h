#pragma once

#include <string>

#include "host/net/IZefHttpNetManager.h"

namespace google {
namespace protobuf {
class MessageLite;
}  // namespace protobuf
}  // namespace google

// Parses bytes into a message. True only when the bytes parse as the message and every required
// field is present; no exception leaves it.
bool parsePacket(google::protobuf::MessageLite& message, const char* data, int length);

// The service address of a web API from the configuration store; empty for an unknown API, a
// missing value or a missing store. API names compare without regard to letter case.
std::string getRequestUrl(const std::string& apiName);

// Appends the request parameters a web API takes ("app/lite_info_list": "locale" and
// "country"); other APIs take none.
void buildRequestParams(const std::string& apiName, Net::HttpParams& params);
