/*
 * Draws a random key, asks the HTTP API for an image under that key and stores the image in a
 * cache file. requestCaptcha claims busy_ and sendRequest sends; the reply comes back through
 * onHttpReply, which parses it and hands it to onCaptchaResult on the logic thread, where it is
 * saved, retried or logged. busy_ stays true from the claim until a matching reply or a failed
 * send. mutex_ guards the two keys and the retry count and is released before a send or a signal.
 */
#include "Manager/account/CaptchaManager.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/filesystem/path.hpp>
#include <boost/make_shared.hpp>
#include <cerrno>
#include <cstdio>

#include "host/basekit/Logger.h"
#include "host/basekit/StringUtil.h"
#include "host/cipherkit/CryptUtil.h"
#include "host/datamodel/HttpPacketCreator.h"
#include "host/filesystem/PathHelper.h"
#include "runtime/net/WebApiNames.h"
#include "runtime/signal/NamedSignals.h"
#include "runtime/task/ThreadCheck.h"
#include "runtime/task/TrackedTask.h"
#include "schema/HttpPackets.h"

namespace ZefCore {

namespace {

const char* const kTag = "Captcha";
// 16 random bytes, written as 32 upper-case hex digits.
constexpr size_t kKeyBytes = 16;

// At most `limit` bytes of a reply body for the log, cut before an incomplete UTF-8 sequence,
// with control bytes written as \xNN so that a body cannot forge or break log lines.
std::string loggableBody(const std::string& body, size_t limit) {
    size_t end = body.size();
    if (end > limit) {
        end = limit;
        // Steps back over continuation bytes so that body[lead - 1] is the lead byte of the last
        // character. With limit 256 and a three-byte character starting at index 254, lead ends at
        // 255 and 254 + 3 = 257 exceeds 256, so the cut moves to 254.
        size_t lead = end;
        while (lead > 0 && (static_cast<unsigned char>(body[lead - 1]) & 0xC0) == 0x80) --lead;
        if (lead > 0) {
            const unsigned char c = static_cast<unsigned char>(body[lead - 1]);
            const size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
            if (lead - 1 + length > end) end = lead - 1;
        }
    }
    std::string out;
    out.reserve(end);
    for (size_t i = 0; i < end; ++i) {
        const unsigned char c = static_cast<unsigned char>(body[i]);
        if (c < 0x20 || c == 0x7F) {
            char escaped[5];
            std::snprintf(escaped, sizeof(escaped), "\\x%02X", c);
            out += escaped;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Makes each missing folder of `folder` below `base` with mode 0700. False when one cannot be
// made (or is not a folder).
bool makeFolders(const boost::filesystem::path& base, const boost::filesystem::path& relative) {
    boost::filesystem::path current = base;
    for (const boost::filesystem::path& part : relative) {
        current /= part;
        if (::mkdir(current.c_str(), 0700) == 0) continue;
        // EEXIST is also what mkdir gives for a plain file of that name, hence the stat below. A
        // folder that exists keeps its mode.
        if (errno != EEXIST) return false;
        struct stat info {};
        if (::stat(current.c_str(), &info) != 0 || !S_ISDIR(info.st_mode)) return false;
    }
    return true;
}

}  // namespace

CaptchaManager::CaptchaManager() { attachHttpTunnel(); }

CaptchaManager::~CaptchaManager() {
    // The tunnel goes first: a reply coming in after cancelAll could queue a new callback to an
    // object that is being destroyed.
    detachHttpTunnel();
    callbacks_.cancelAll();
}

std::string CaptchaManager::cacheFilePath() {
    const boost::filesystem::path data = fshelper::PathHelper::getProgramDataFolder();
    if (data.empty()) return std::string();
    return (data / "Morvia" / "zef" / "cache" / "captcha").string();
}

void CaptchaManager::requestCaptcha() {
    bool expected = false;
    if (!busy_.compare_exchange_strong(expected, true)) return;  // one request at a time
    {
        // Only a call that won busy_ clears the count, so a refresh dropped above cannot give a
        // running request more retries.
        std::lock_guard<std::mutex> lock(mutex_);
        retries_ = 0;
    }
    sendRequest();
}

std::string CaptchaManager::getCaptchaKey() {
    std::lock_guard<std::mutex> lock(mutex_);
    return shownKey_;
}

bool CaptchaManager::sendRequest() {
    unsigned char raw[kKeyBytes];
    if (!CryptUtil::RandomBytes(raw, sizeof(raw))) {
        Logger::LogA(3, kTag, "make_capt_key_failed");
        busy_.store(false);
        return false;
    }
    const std::string key = CryptUtil::HexEncode(raw, sizeof(raw), true);
    {
        // Stored before the send, since the reply may be handled on another thread before
        // sendHttpRequest returns.
        std::lock_guard<std::mutex> lock(mutex_);
        requestedKey_ = key;
    }
    boost::shared_ptr<ZefData::CaptchaImageGetRequest> request = Data::HttpPacketCreator::createCaptchaImageGetRequest();
    request->setKey(key);
    // A request that was not taken gets no reply: without this a refresh would never be
    // accepted again.
    if (!sendHttpRequest(WebApi::kCaptchaImage, std::string(), request)) {
        Logger::LogA(3, kTag, "send_capt_req_failed");
        busy_.store(false);
        return false;
    }
    return true;
}

void CaptchaManager::onHttpReply(const std::string& apiName, unsigned status,
                                 boost::shared_ptr<ZefData::BaseHttpPacket> request, const std::string& body) {
    if (!boost::iequals(apiName, WebApi::kCaptchaImage)) return;
    boost::shared_ptr<ZefData::CaptchaImageGetRequest> captchaRequest =
        boost::dynamic_pointer_cast<ZefData::CaptchaImageGetRequest>(request);
    if (!captchaRequest) return;
    auto reply = boost::make_shared<ZefData::CaptchaImageGetReply>();
    reply->parse(body);
    onCaptchaResult(apiName, status, reply, captchaRequest);
}

void CaptchaManager::onCaptchaResult(std::string apiName, unsigned status,
                                     boost::shared_ptr<ZefData::CaptchaImageGetReply> reply,
                                     boost::shared_ptr<ZefData::CaptchaImageGetRequest> request) {
    // Off the logic thread this queues the same call and returns true; the queued run then gets
    // false and goes on.
    if (Framework::moveToLogicThread(callbacks_, this, &CaptchaManager::onCaptchaResult, apiName, status, reply,
                                     request)) {
        return;
    }
    Framework::assertOnLogicThread();
    {
        // Every HTTP reply reaches every handler: one for a key this fetcher is not waiting for
        // (another fetcher's) must not end its request.
        std::lock_guard<std::mutex> lock(mutex_);
        // busy_ is tested too because requestedKey_ keeps its value after a reply: a second reply
        // for the same key would otherwise be handled again.
        if (!busy_.load() || request->key() != requestedKey_) {
            Logger::LogA(1, kTag, "capt_rep_dropped|status=%u", status);
            return;
        }
    }
    busy_.store(false);

    if (status == 200) {
        const std::string path = cacheFilePath();
        if (path.empty() || !saveImage(path, reply->image())) {
            Logger::LogA(3, kTag, "save_capt_img_failed");
            return;
        }
        {
            // The key changes only after the file is fully written and before the signal, so a
            // handler calling getCaptchaKey gets the key of the new image. The lock must end
            // before the signal, because that call takes mutex_ again.
            std::lock_guard<std::mutex> lock(mutex_);
            shownKey_ = requestedKey_;
        }
        emitNamedSignal<NamedSignals::NewCaptcha>(ZefUtils::Utf8ToWide(path));
        return;
    }

    if (status == 400) {
        bool limited = false;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // One request and three retries make four sends at most: 400 replies take retries_
            // from 0 to 3, and the fourth finds 3 and gives up.
            if (retries_ >= kMaxRetries) {
                limited = true;
            } else {
                ++retries_;
            }
        }
        if (limited) {
            Logger::LogA(3, kTag, "captcha_retry_limit");
            return;
        }
        bool expected = false;
        // busy_ was released above, so it is claimed again; if another requestCaptcha got it
        // first, its request stands in for this retry.
        if (busy_.compare_exchange_strong(expected, true)) sendRequest();
        return;
    }

    Logger::LogA(3, kTag, "generate_capt_img_failed|capt=%s", loggableBody(reply->image(), kLoggedBodyBytes).c_str());
}

bool CaptchaManager::saveImage(const std::string& path, const std::string& bytes) {
    const boost::filesystem::path file(path);
    const boost::filesystem::path data = fshelper::PathHelper::getProgramDataFolder();
    if (!makeFolders(data, boost::filesystem::path("Morvia") / "zef" / "cache")) return false;
    // Never through a link planted in place of the file; only the user may read the image.
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    // The mode given to open counts only for a file it creates; this sets it on one that was
    // already there.
    bool ok = ::fchmod(fd, 0600) == 0;
    size_t written = 0;
    while (ok && written < bytes.size()) {
        // write may take fewer bytes than asked, so the loop goes on from written. EINTR means
        // nothing was taken and the call is repeated; a result of 0 is a failure, or the loop
        // might never end.
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ok = false;
            break;
        }
        written += static_cast<size_t>(n);
    }
    if (::close(fd) != 0) ok = false;
    return ok;
}

}  // namespace ZefCore
