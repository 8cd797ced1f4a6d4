#pragma once

#include <string>

// Names of the web APIs the module calls over HTTP. The HTTP manager hands each reply back with
// the name of its request; handlers compare names without regard to letter case.
namespace WebApi {

inline const std::string kCaptchaImage = "image";
inline const std::string kAppLiteInfoList = "app/lite_info_list";

}  // namespace WebApi
