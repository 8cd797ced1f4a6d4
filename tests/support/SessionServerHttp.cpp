// The HTTP side of the test server: what a client downloads and uploads during a session.
//
//   GET  /avatar/<64 hex digits>          a picture by avatar name (a user's, or an uploaded one)
//   GET  /avatar/user/.../<uid>.<id>.jpg  a user's own picture of the old scheme
//   GET  /avatar/shared/<id>.jpg          a shared picture of the old scheme
//   POST /avatar/upload                   multipart form with userID, userToken and "file";
//                                         answers {"fileid": "<64 hex digits>"}
//   GET  /app/lite_info_list?app_ids=...  the application list as JSON {"apps": [...]}
//   GET  /icon/<game id>.png              a game's icon
//   GET  /theme/<id>.jpg, <id>.thumbnail.jpg  a theme's image and thumbnail
#include <json/json.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cctype>
#include <cstdlib>

#include "host/config/ConfigIds.h"
#include "host/filetransfer/ImageCheck.h"
#include "tests/support/Multipart.h"
#include "tests/support/SessionServerImpl.h"

namespace ZefTest {

namespace {

using Request = HttpTestServer::Request;
using Response = HttpTestServer::Response;

// PNG stores its lengths, checksums and dimensions high byte first, so 0x01020304 becomes the
// bytes 01 02 03 04 on any host.
std::string be32(uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}

// The length field counts the data alone, while the checksum runs over type and data. For the 13
// bytes of IHDR the length is 13 and the CRC covers 17 bytes.
std::string pngChunk(const std::string& type, const std::string& data) {
    const std::string typed = type + data;
    const uLong crc = crc32(0, reinterpret_cast<const Bytef*>(typed.data()), static_cast<uInt>(typed.size()));
    return be32(static_cast<uint32_t>(data.size())) + typed + be32(static_cast<uint32_t>(crc));
}

// A whole 8x8 PNG of one colour taken from `label`, so that every picture differs.
std::string png(const std::string& label) {
    // Two labels may hash to the same three low bytes and so share a colour. The files still
    // differ, because the tEXt chunk below carries the label itself.
    const unsigned char r = static_cast<unsigned char>(std::hash<std::string>()(label));
    const unsigned char g = static_cast<unsigned char>(std::hash<std::string>()(label) >> 8);
    const unsigned char b = static_cast<unsigned char>(std::hash<std::string>()(label) >> 16);
    std::string raw;
    for (int y = 0; y < 8; ++y) {
        raw.push_back('\0');  // no filter
        for (int x = 0; x < 8; ++x) raw += std::string{static_cast<char>(r), static_cast<char>(g), static_cast<char>(b)};
    }
    // `size` goes in as the room available, the worst case for this input, and compress()
    // overwrites it with the length really used. The resize that follows cuts off the unused tail.
    uLongf size = compressBound(static_cast<uLong>(raw.size()));
    std::string packed(size, '\0');
    compress(reinterpret_cast<Bytef*>(&packed[0]), &size, reinterpret_cast<const Bytef*>(raw.data()),
             static_cast<uLong>(raw.size()));
    packed.resize(size);
    std::string out("\x89PNG\r\n\x1A\n", 8);
    // Width 8, height 8, 8 bits per channel, colour type 2 (RGB), then three zero bytes. The
    // explicit length 5 is needed because a plain literal would end at its first zero.
    out += pngChunk("IHDR", be32(8) + be32(8) + std::string("\x08\x02\x00\x00\x00", 5));
    out += pngChunk("tEXt", "Comment" + std::string(1, '\0') + label);
    out += pngChunk("IDAT", packed);
    out += pngChunk("IEND", "");
    return out;
}

// A JPEG as far as its headers go (start, comment with `label`, quantisation table, 64x64 frame
// header, scan header, end): what the client checks before it keeps a picture.
std::string jpeg(const std::string& label) {
    auto be16 = [](unsigned v) { return std::string{static_cast<char>(v >> 8), static_cast<char>(v)}; };
    std::string s("\xFF\xD8", 2);
    // The segment length is a 16-bit field that also counts its own two bytes, so the cap keeps it
    // at 202 or less however long the label is.
    const std::string comment = label.substr(0, 200);
    s += std::string("\xFF\xFE", 2) + be16(static_cast<unsigned>(comment.size() + 2)) + comment;
    // 67 is 2 length bytes, 1 byte for precision and table number, and 64 entries. The entries are
    // 1 because a quantiser of zero is not valid.
    s += std::string("\xFF\xDB", 2) + be16(67) + std::string(1, '\0') + std::string(64, '\x01');
    // 17 is 2 length bytes, 1 for the precision, 2 each for height and width, 1 for the component
    // count and 3 for each of the three components.
    s += std::string("\xFF\xC0", 2) + be16(17) + std::string(1, '\x08') + be16(64) + be16(64) + std::string(1, '\x03') +
         std::string("\x01\x22\x00\x02\x11\x01\x03\x11\x01", 9);
    s += std::string("\xFF\xDA", 2) + be16(12) + std::string("\x03\x01\x00\x02\x11\x03\x11\x00\x3F\x00", 10);
    // Filler where the scan data would be. It holds no 0xFF, so a reader looking for markers meets
    // none before the end marker.
    s += std::string(32, '\x55');
    s += std::string("\xFF\xD9", 2);
    return s;
}

Response found(std::string body, const char* type) {
    Response response;
    response.body = std::move(body);
    response.contentType = type;
    return response;
}

Response status(unsigned code, const std::string& text) {
    Response response;
    response.status = code;
    response.body = text;
    response.contentType = "text/plain";
    return response;
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }
// The size test must come first: with a text shorter than the suffix the subtraction would wrap
// around.
bool endsWith(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Run before strtoul, which would also take signs and leading blanks. Ten digits is the length of
// the largest uint32_t, 4294967295.
bool allDigits(const std::string& text) {
    if (text.empty() || text.size() > 10) return false;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

// On a bad digit `out` keeps what was decoded so far, so use it only after true. Empty input
// succeeds with an empty result.
bool hexDecode(const std::string& hex, std::string& out) {
    if (hex.size() % 2 != 0) return false;
    out.clear();
    for (size_t i = 0; i < hex.size(); i += 2) {
        if (!std::isxdigit(static_cast<unsigned char>(hex[i])) || !std::isxdigit(static_cast<unsigned char>(hex[i + 1]))) {
            return false;
        }
        out.push_back(static_cast<char>(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
    }
    return true;
}

// Upper case is part of the contract: uploads_ is keyed by this form, and serveHttp raises a
// requested name to it before the lookup.
std::string upperHex(const std::string& bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : bytes) {
        out.push_back(kDigits[c >> 4]);
        out.push_back(kDigits[c & 0x0F]);
    }
    return out;
}

std::string urlDecode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A '%' without two hex digits after it is copied as it stands, so "a%2" stays "a%2" while
        // "a%2C" becomes "a,".
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(static_cast<unsigned char>(text[i + 1])) &&
            std::isxdigit(static_cast<unsigned char>(text[i + 2]))) {
            out.push_back(static_cast<char>(std::strtoul(text.substr(i + 1, 2).c_str(), nullptr, 16)));
            i += 2;
        } else {
            out.push_back(text[i] == '+' ? ' ' : text[i]);
        }
    }
    return out;
}

// The first pair with the key wins, and only its value is decoded: "a=1&app_ids=2%2C3" gives "2,3"
// for app_ids. A missing key and an empty value both give an empty string.
std::string queryValue(const std::string& query, const std::string& key) {
    size_t at = 0;
    while (at <= query.size()) {
        const size_t end = query.find('&', at);
        const std::string pair = query.substr(at, end == std::string::npos ? std::string::npos : end - at);
        const size_t eq = pair.find('=');
        if (eq != std::string::npos && pair.substr(0, eq) == key) return urlDecode(pair.substr(eq + 1));
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return std::string();
}

// Returns the 32 raw bytes of the digest; upperHex turns them into the 64 digits of a file id.
std::string sha256(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<const char*>(digest), length);
}

}  // namespace

// Needs an Impl already owned by a shared_ptr, so it can't run from the constructor. The handler
// holds a weak_ptr because http_ belongs to the Impl: a shared_ptr there would form a cycle and
// keep both alive.
void SessionServer::Impl::startHttp() {
    http_ = std::make_unique<HttpTestServer>(options_.httpPort);
    http_->setRecording(options_.record);
    std::weak_ptr<Impl> weak = shared_from_this();
    http_->setHandler([weak](const Request& request, Response& response) {
        // The lock keeps the Impl alive until the request is answered. Once it is gone, the
        // handler returns false.
        std::shared_ptr<Impl> self = weak.lock();
        return self && self->serveHttp(request, response);
    });
}

std::string SessionServer::Impl::httpBase() const {
    return http_ ? "http://127.0.0.1:" + std::to_string(http_->port()) : std::string();
}

// The paths here must agree with the prefixes serveHttp tests. The shared avatar address is split
// into base and path, the others are whole URLs; without an HTTP server the list is empty.
std::vector<std::pair<uint32_t, std::string>> SessionServer::Impl::clientConfig() const {
    if (!http_) return {};
    const std::string base = httpBase();
    return {
        {Config::Ids::kSharedAvatarUrlBase, base},
        {Config::Ids::kSharedAvatarUrlPath, "/avatar/shared/"},
        {Config::Ids::kUserAvatarUrlBase, base + "/avatar/user/"},
        {Config::Ids::kAvatarUploadServer, base + "/avatar/upload"},
        {Config::Ids::kNamedAvatarUrlBase, base + "/avatar/"},
        {Config::Ids::kAppListServiceUrl, base + "/app/lite_info_list"},
        {Config::Ids::kThemeBaseUrl, base + "/theme/"},
    };
}

// Returns true when `response` was filled in, which includes the refusals 400, 403 and 405; false
// leaves it untouched and is logged as 404. mutex_ is locked in short scopes because it isn't
// recursive, so no branch may be entered with it held.
bool SessionServer::Impl::serveHttp(const Request& request, Response& response) {
    const std::string& path = request.path;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        ++stats_.httpRequests;
    }
    bool served = false;
    if (request.method == "POST" && path == "/avatar/upload") {
        const std::vector<MultipartPart> parts = splitMultipart(request.header("Content-Type"), request.body);
        const MultipartPart* userId = findPart(parts, "userID");
        const MultipartPart* token = findPart(parts, "userToken");
        const MultipartPart* file = findPart(parts, "file");
        uint64_t uid = 0;
        // 20 digits is the length of the largest uint64_t. A missing or malformed id leaves uid at
        // 0, and the token check then decides.
        if (userId != nullptr && !userId->data.empty() && userId->data.size() <= 20 &&
            userId->data.find_first_not_of("0123456789") == std::string::npos) {
            uid = std::strtoull(userId->data.c_str(), nullptr, 10);
        }
        FileSender::ImageInfo info;
        // The session is checked before the picture, so a client without one gets 403 whatever it
        // sent.
        if (token == nullptr || !login_->isSessionToken(uid, token->data)) {
            response = status(403, "no session");
        } else if (file == nullptr || file->data.size() > FileSender::ImageCheck::kMaxFileBytes ||
                   !FileSender::ImageCheck::readHeader(reinterpret_cast<const unsigned char*>(file->data.data()),
                                                       file->data.size(), info)) {
            response = status(400, "not a picture");
        } else {
            // The id depends on the content alone: the same bytes sent twice land on the same
            // entry, though the upload counter rises both times.
            const std::string id = upperHex(sha256(file->data));
            {
                std::lock_guard<std::mutex> lock(mutex_);
                uploads_[id] = file->data;
                ++stats_.uploads;
            }
            Json::Value reply;
            reply["fileid"] = id;
            response = found(Json::FastWriter().write(reply), "application/json");
        }
        served = true;
    } else if (request.method != "GET") {
        // A POST to any path but the upload one also ends here, with 405 rather than 404.
        response = status(405, "method not allowed");
        served = true;
    } else if (startsWith(path, "/avatar/user/") || startsWith(path, "/avatar/shared/")) {
        // These two prefixes must be tested before the plain "/avatar/" below, which would match
        // them too. Any .jpg name is answered without consulting world_, and the path as label
        // makes the pictures differ.
        if (endsWith(path, ".jpg")) {
            response = found(jpeg(path), "image/jpeg");
            served = true;
        }
    } else if (startsWith(path, "/avatar/")) {
        const std::string hex = path.substr(8);
        std::string name;
        // 64 digits decode to the 32 raw bytes compared with a user's avatar, whereas uploads are
        // looked up by the digits themselves. An upload wins over a user with the same name.
        if (hex.size() == 64 && hexDecode(hex, name)) {
            std::string upper = hex;
            for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            std::lock_guard<std::mutex> lock(mutex_);
            auto upload = uploads_.find(upper);
            if (upload != uploads_.end()) {
                // uploads_ keeps only the bytes, so the content type is read back from the PNG
                // signature; anything else goes out as JPEG.
                const bool isPng = upload->second.compare(0, 4, "\x89PNG") == 0;
                response = found(upload->second, isPng ? "image/png" : "image/jpeg");
                served = true;
            } else {
                for (const auto& entry : world_.users) {
                    if (entry.second.avatar == name) {
                        response = found(png("avatar " + std::to_string(entry.first)), "image/png");
                        served = true;
                        break;
                    }
                }
            }
        }
    } else if (path == "/app/lite_info_list") {
        // Created as an array so that a request matching no game yields [] and not null.
        Json::Value apps(Json::arrayValue);
        const std::string ids = queryValue(request.query, "app_ids");
        std::lock_guard<std::mutex> lock(mutex_);
        size_t at = 0;
        while (at < ids.size()) {
            const size_t comma = ids.find(',', at);
            const std::string one = ids.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
            // Moved on before the checks below, so that a skipped entry can't stall the loop.
            // "5,,7" gives "5", "" and "7", and the empty one is dropped.
            at = comma == std::string::npos ? ids.size() : comma + 1;
            if (!allDigits(one)) continue;
            auto game = world_.games.find(static_cast<uint32_t>(std::strtoul(one.c_str(), nullptr, 10)));
            if (game == world_.games.end()) continue;
            Json::Value app;
            app["app_id"] = game->second.id;
            app["name"] = game->second.name;
            // httpBase() takes no lock, so calling it with mutex_ held is fine. A game without an
            // icon gets an empty URL.
            app["icon_url"] = game->second.icon ? httpBase() + "/icon/" + std::to_string(game->second.id) + ".png" : "";
            app["flag"] = game->second.flag;
            apps.append(app);
        }
        Json::Value root;
        root["apps"] = apps;
        response = found(Json::FastWriter().write(root), "application/json");
        served = true;
    } else if (startsWith(path, "/icon/") && endsWith(path, ".png")) {
        // 10 is "/icon/" (6) plus ".png" (4): "/icon/42.png" has 12 characters, which leaves the 2
        // of "42".
        const std::string id = path.substr(6, path.size() - 10);
        std::lock_guard<std::mutex> lock(mutex_);
        auto game = allDigits(id) ? world_.games.find(static_cast<uint32_t>(std::strtoul(id.c_str(), nullptr, 10)))
                                  : world_.games.end();
        if (game != world_.games.end() && game->second.icon) {
            response = found(png("icon " + id), "image/png");
            served = true;
        }
    } else if (startsWith(path, "/theme/") && endsWith(path, ".jpg")) {
        // A thumbnail also ends in ".jpg", so the longer suffix decides how much to cut:
        // "/theme/12.thumbnail.jpg" is 23 characters, less 7 and 14 leaves "12".
        const bool thumbnail = endsWith(path, ".thumbnail.jpg");
        const std::string id = path.substr(7, path.size() - 7 - (thumbnail ? 14 : 4));
        std::lock_guard<std::mutex> lock(mutex_);
        if (allDigits(id) && std::find(world_.themes.begin(), world_.themes.end(),
                                       static_cast<uint32_t>(std::strtoul(id.c_str(), nullptr, 10))) != world_.themes.end()) {
            response = found(jpeg(path), "image/jpeg");
            served = true;
        }
    }
    // The path only: a query may carry keys, and an upload's form its token.
    log("http " + request.method + " " + path + " status=" + std::to_string(served ? response.status : 404));
    // Reached on every path, served or not, after the branch's lock_guard has released mutex_.
    changed();
    return served;
}

}  // namespace ZefTest
