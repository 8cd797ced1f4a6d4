#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Data {

// An OAuth token of an application as the server hands it out. Usable while the first and the
// fourth text are set and it has not expired. A plain value whose texts are wiped when they are
// overwritten or destroyed.
class OAuthTokenInfo {
public:
    OAuthTokenInfo() = default;
    OAuthTokenInfo(const OAuthTokenInfo&) = default;
    OAuthTokenInfo(OAuthTokenInfo&&) = default;
    OAuthTokenInfo& operator=(const OAuthTokenInfo& other);
    OAuthTokenInfo& operator=(OAuthTokenInfo&& other);
    ~OAuthTokenInfo();

    std::string firstText;
    std::string secondText;
    // Not filled: the reply's list is not taken.
    std::vector<std::string> textList;
    std::string fourthText;
    // Carried by "OauthError" when a getter fails.
    std::string fifthText;
    // Server time of arrival plus the configured lifetime, seconds.
    int64_t expiry = 0;

private:
    void wipeTexts();
};

}  // namespace Data
