/*
 * Turns a protobuf message into XTEA-CBC ciphertext and back. The overloads that take the key as a
 * string check its length, unpack it into words that are wiped on return, and hand over to the
 * overloads that take words, which do the work. Failures, including standard exceptions thrown on
 * the way, come back as false with the output emptied.
 */
#include "host/cipherkit/CipherPayload.h"

#include <google/protobuf/message_lite.h>
#include <openssl/crypto.h>

#include <exception>

#include "host/basekit/Logger.h"
#include "host/cipherkit/CryptUtil.h"

namespace CryptUtil {

namespace {

const char* const kTag = "ZefCrypt";

// Key words that wipe themselves when they go.
struct PayloadKey {
    uint32_t w[4] = {0, 0, 0, 0};
    ~PayloadKey() { OPENSSL_cleanse(w, sizeof(w)); }
};

bool keyFromField(const std::string& key, PayloadKey& words) {
    // XteaKeyFromBytes refuses a short key as well, but silently; testing here puts the size, and
    // not the key, in the log.
    if (key.size() < kXteaKeyBytes) {
        Logger::LogA(2, kTag, "payload_key_refused|size=%zu", key.size());
        return false;
    }
    return XteaKeyFromBytes(key, words.w);
}

}  // namespace

bool EncryptPayload(const google::protobuf::MessageLite& payload, const uint32_t key[4], std::string& ciphertext) {
    ciphertext.clear();
    if (!key) return false;
    try {
        // A message missing a required field is not a payload the peer can read.
        std::string plain;
        if (!payload.IsInitialized() || !payload.SerializeToString(&plain)) {
            Logger::LogA(2, kTag, "payload_serialise_failed|type=%s", payload.GetTypeName().c_str());
            return false;
        }
        // Padding is added even to an empty message, so a payload that serialises to 0 bytes still
        // gives 8 bytes of ciphertext.
        const bool ok = XteaCbcEncrypt(ciphertext, plain, key);
        // The serialised text is as secret as the key, so it is wiped before its buffer is freed.
        if (!plain.empty()) OPENSSL_cleanse(&plain[0], plain.size());
        return ok;
    } catch (const std::exception& e) {
        ciphertext.clear();
        Logger::LogA(3, kTag, "payload_serialise_failed|what=%s", e.what());
        return false;
    }
}

bool EncryptPayload(const google::protobuf::MessageLite& payload, const std::string& key, std::string& ciphertext) {
    PayloadKey words;
    if (!keyFromField(key, words)) {
        ciphertext.clear();
        return false;
    }
    return EncryptPayload(payload, words.w, ciphertext);
}

bool DecryptPayload(const std::string& ciphertext, const uint32_t key[4], google::protobuf::MessageLite& payload) {
    try {
        // Cleared ahead of the key test, so that a refused call leaves no fields of an earlier
        // message behind.
        payload.Clear();
        if (!key) return false;
        std::string plain;
        if (!XteaCbcDecrypt(plain, ciphertext, key)) return false;
        const bool parsed = payload.ParseFromString(plain);
        if (!plain.empty()) OPENSSL_cleanse(&plain[0], plain.size());
        // A failed parse can leave the fields read so far in the message.
        if (!parsed) payload.Clear();
        return parsed;
    } catch (const std::exception& e) {
        payload.Clear();
        Logger::LogA(3, kTag, "payload_parse_failed|what=%s", e.what());
        return false;
    }
}

bool DecryptPayload(const std::string& ciphertext, const std::string& key, google::protobuf::MessageLite& payload) {
    PayloadKey words;
    if (!keyFromField(key, words)) {
        payload.Clear();
        return false;
    }
    return DecryptPayload(ciphertext, words.w, payload);
}

}  // namespace CryptUtil
