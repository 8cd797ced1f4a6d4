#pragma once

#include <cstdint>
#include <string>

namespace google {
namespace protobuf {
class MessageLite;
}  // namespace protobuf
}  // namespace google

// Enciphered payloads: a payload message is serialised whole (unknown fields included) and
// enciphered with XTEA-CBC under a 16-byte key; the ciphertext travels in a bytes field of the
// message that carries it. Generic over any message class, so the module's login exchange and
// the test servers that answer it use the same two calls.
namespace CryptUtil {

// Producing a ciphertext field. `key` holds the key octets (the first 16 are used); a key
// shorter than 16 bytes is refused before any of it is read. False, with `ciphertext` emptied,
// when the key is refused or the payload cannot be serialised.
bool EncryptPayload(const google::protobuf::MessageLite& payload, const std::string& key, std::string& ciphertext);
bool EncryptPayload(const google::protobuf::MessageLite& payload, const uint32_t key[4], std::string& ciphertext);

// Reading one: decipher, then parse into `payload`. A refused key, a failed decipher and a
// failed parse all give false: the payload is unreadable, and `payload` is left cleared.
bool DecryptPayload(const std::string& ciphertext, const std::string& key, google::protobuf::MessageLite& payload);
bool DecryptPayload(const std::string& ciphertext, const uint32_t key[4], google::protobuf::MessageLite& payload);

}  // namespace CryptUtil
