#pragma once

#include <atomic>
#include <mutex>
#include <string>

#include <boost/shared_ptr.hpp>

#include "runtime/net/ZefTunnels.h"
#include "runtime/task/CallbackHolder.h"

namespace ZefData {
class CaptchaImageGetReply;
class CaptchaImageGetRequest;
}  // namespace ZefData

namespace ZefCore {

// Fetches the captcha image the login screen shows: each fetch makes a new random key, asks the
// captcha service (API "image") for its image, writes it to the cache file and announces the
// file with "NewCaptcha". The key of the image on screen is what a login sends with the user's
// answer. Owned by the login manager, which is its only caller. Never derived from and deleted
// as itself (the tunnel base's destructor is not virtual).
class CaptchaManager final : public Net::ZefHttpTunnelBase<CaptchaManager> {
public:
    // A 400 reply asks for a new key at once, but no more often than this in a row.
    static constexpr unsigned kMaxRetries = 3;
    // The part of a failed reply's body that goes to the log.
    static constexpr size_t kLoggedBodyBytes = 256;

    CaptchaManager();
    ~CaptchaManager();
    CaptchaManager(const CaptchaManager&) = delete;
    CaptchaManager& operator=(const CaptchaManager&) = delete;

    // Asks for a new image; dropped while a request is unanswered.
    void requestCaptcha();
    // The key of the image last written to the cache file; empty until one was written.
    std::string getCaptchaKey();

    // The cache file: "<data folder>/Morvia/zef/cache/captcha".
    static std::string cacheFilePath();

    void onHttpReply(const std::string& apiName, unsigned status, boost::shared_ptr<ZefData::BaseHttpPacket> request,
                     const std::string& body) override;

private:
    // Sends one request under a new key; busy must be held. False (busy released) when nothing
    // went out.
    bool sendRequest();
    void onCaptchaResult(std::string apiName, unsigned status, boost::shared_ptr<ZefData::CaptchaImageGetReply> reply,
                         boost::shared_ptr<ZefData::CaptchaImageGetRequest> request);
    bool saveImage(const std::string& path, const std::string& bytes);

    std::mutex mutex_;
    std::string requestedKey_;
    std::string shownKey_;
    // 400 replies answered with a new request since the last refresh.
    unsigned retries_ = 0;
    std::atomic<bool> busy_{false};
    Framework::CallbackHolder callbacks_;
};

}  // namespace ZefCore
