#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// The host's crypto library: XTEA and XTEA-CBC, random keys, hex text, SHA-256 and the
// decoding of the data files that the servers deliver.
//
// Byte order, fixed because the servers speak it: a 16-byte key is four 32-bit words, each
// read least significant byte first; a block is two 32-bit words, each read most significant
// byte first. CBC starts from an all-zero IV (every message has a fresh key) and pads with
// PKCS#7 to 8 bytes.
//
// Nothing here throws and nothing here logs a key.
namespace CryptUtil {

constexpr size_t kXteaKeyBytes = 16;
constexpr size_t kXteaBlockBytes = 8;
constexpr size_t kSha256Bytes = 32;
// Largest decoded data file; anything bigger is refused while it is being inflated.
constexpr size_t kDataFileMaxBytes = size_t(64) << 20;

// ---- XTEA block cipher (32 cycles, delta 0x9E3779B9) ----
// v[0], v[1]: the block's two words, enciphered or deciphered in place.
void XteaEncryptBlock(uint32_t v[2], const uint32_t key[4]);
void XteaDecryptBlock(uint32_t v[2], const uint32_t key[4]);

// Key words from the first 16 octets of `bytes`; false (key untouched) when there are fewer.
bool XteaKeyFromBytes(const std::string& bytes, uint32_t key[4]);
void XteaKeyFromBytes(const unsigned char bytes[16], uint32_t key[4]);
// The 16 octets of a key, each word least significant byte first.
std::string XteaKeyToBytes(const uint32_t key[4]);

// ---- XTEA-CBC ----
// `out` receives the ciphertext of `in` (a multiple of 8 bytes, at least 8). False only
// for a null key.
bool XteaCbcEncrypt(std::string& out, const std::string& in, const uint32_t* key);
// `out` receives the plaintext; false (and `out` emptied) for a null key, a length that is
// not a positive multiple of 8, or bad padding.
bool XteaCbcDecrypt(std::string& out, const std::string& in, const uint32_t* key);

// ---- Randomness and hashing (OpenSSL) ----
// False, with a log line, when the system's random source fails; the key is then zeroed.
bool GenerateRandomXteaKey(uint32_t key[4]);
bool RandomBytes(void* out, size_t length);
// Overwrites a secret's bytes in a way the compiler keeps: the text and the spare room of its
// buffer (the text keeps its length, all of it zero bytes).
void SecureWipe(std::string& secret);
// Replaces a secret, wiping the old one's buffer first; the moving form also wipes what the
// move leaves in `value`.
void SecureAssign(std::string& secret, const std::string& value);
void SecureAssign(std::string& secret, std::string&& value);
void SecureWipe(void* data, size_t length);
// A random integer in [0, INT_MAX] from the system's random source; 0 (after the log line of
// RandomBytes) when that source fails.
int rand();
// One-shot SHA-256 into 32 bytes; false when libcrypto fails.
bool Sha256(const void* data, size_t length, unsigned char out[kSha256Bytes]);
// The 32-byte digest as a byte string (empty on failure).
std::string Sha256(const std::string& data);

// ---- Hex text ----
// Two digits per byte in byte order; `upperCase` picks A-F or a-f.
std::string HexEncode(const void* data, size_t length, bool upperCase);
std::string HexEncode(const std::string& bytes, bool upperCase);
// Decodes `length` hex digits (either case) into `out`, which holds length / 2 bytes. False,
// with `out` untouched, for a null pointer, a negative or odd length, or a non-hex digit.
bool HexDecode(const char* hex, int length, char* out);
bool HexDecode(const std::string& hex, std::string& out);

// ---- Server data files: XTEA-CBC under the data-file key over a zlib stream ----
// The data-file key is a setting of the host (never part of the program). The first 16 bytes
// are used; a shorter key is refused and leaves the current one in place.
bool setDataFileKey(const std::string& key);
// 32 hex digits, surrounding blanks ignored.
bool setDataFileKeyHex(const std::string& hex);
// Reads the key from a file holding 32 hex digits. False, with the path and the reason in
// `error`, when the file cannot be read, group or others may read or write it, or it holds
// something else; the current key then stays.
bool loadDataFileKeyFile(const std::string& path, std::string* error);
void clearDataFileKey();
bool hasDataFileKey();

// Deciphers `in` under the data-file key and inflates it into `out` (at most
// kDataFileMaxBytes). False, with `out` emptied, when there is no key, the input does not
// decipher, the stream does not inflate completely or the output would be too large.
bool TEADecryptAndUncompress(const unsigned char* in, int length, std::string& out);
bool TEADecryptAndUncompress(const std::string& in, std::string& out);
// The encoder that prepares data files: deflate, then encipher under the data-file key. False
// without a key or for input over kDataFileMaxBytes.
bool TEACompressAndEncrypt(const std::string& in, std::string& out);

// The same two with an explicit key, for tooling and tests; `maxBytes` can only lower the limit.
bool TEADecryptAndUncompress(const unsigned char* in, int length, const uint32_t key[4], std::string& out,
                             size_t maxBytes = kDataFileMaxBytes);
bool TEACompressAndEncrypt(const std::string& in, const uint32_t key[4], std::string& out);

}  // namespace CryptUtil
