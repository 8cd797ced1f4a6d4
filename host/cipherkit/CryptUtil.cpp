/*
 * Provides XTEA in CBC mode, random bytes, SHA-256, hex text, wiping of secrets, and the packing
 * of data files. A data file is compressed with zlib and then enciphered; reading it deciphers,
 * checks the padding and inflates up to a size limit. The calls that take no key use one
 * process-wide key, which has to be set first, directly, from hex or from a file; they copy it
 * under its mutex and work on the copy. Failures are reported by the return value, and many are
 * logged too.
 */
#include "host/cipherkit/CryptUtil.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <utility>

#include "host/basekit/Logger.h"

namespace CryptUtil {

namespace {

const char* const kTag = "ZefCrypt";
// Both block functions must use the same step and cycle count, since deciphering starts from the
// sum that enciphering ends with.
constexpr uint32_t kDelta = 0x9E3779B9u;
constexpr unsigned kCycles = 32;

// Data blocks are read big-endian but key bytes little-endian: 01 02 03 04 becomes 0x01020304 here
// and 0x04030201 in loadLittleEndian. Swapping the two would make existing ciphertext unreadable.
// Each byte is widened to unsigned before the shift, so a high top byte does not run into a sign
// bit.
uint32_t loadBigEndian(const unsigned char* p) {
    return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}

void storeBigEndian(uint32_t v, unsigned char* p) {
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
}

uint32_t loadLittleEndian(const unsigned char* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Gives 0 to 15, or -1 for anything that is not a hex digit, which HexDecode tests for before it
// combines digits.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Key words that wipe themselves when they go.
struct KeyWords {
    uint32_t w[4] = {0, 0, 0, 0};
    ~KeyWords() { OPENSSL_cleanse(w, sizeof(w)); }
};

// The data-file key. Set by the host's setup, read by whichever thread decodes a file.
struct DataFileKey {
    // Guards the flag and the words together, so a reader cannot pick up a half-replaced key.
    std::mutex mutex;
    bool set = false;
    uint32_t words[4] = {0, 0, 0, 0};
};

DataFileKey& dataFileKey() {
    static DataFileKey* key = new DataFileKey();  // never destroyed: decoders may run at exit
    return *key;
}

// The caller gets its own copy, so the lock is not held while a file is decoded, and a key change
// meanwhile does not disturb that work. `out` is untouched when no key is set.
bool copyDataFileKey(uint32_t out[4]) {
    DataFileKey& key = dataFileKey();
    std::lock_guard<std::mutex> lock(key.mutex);
    if (!key.set) return false;
    std::memcpy(out, key.words, sizeof(key.words));
    return true;
}

// Strips both ends only, so a key followed by a newline is accepted while a blank between digits
// remains and is refused later. Text of nothing but blanks gives an empty string.
std::string trimBlanks(const std::string& text) {
    const char* blanks = " \t\r\n";
    size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return std::string();
    size_t last = text.find_last_not_of(blanks);
    return text.substr(first, last - first + 1);
}

// Inflates a complete zlib stream into `out`, refusing output beyond the cap.
bool inflateCapped(const std::string& in, std::string& out, size_t maxBytes, const char** reason) {
    out.clear();
    // zlib counts its input in a uInt; a longer input would be cut short by the cast below.
    if (in.size() > UINT_MAX) {
        *reason = "input_too_large";
        return false;
    }
    z_stream stream;
    // Zeroed allocator fields make zlib use its default allocation functions, and inflateInit
    // reads them.
    std::memset(&stream, 0, sizeof(stream));
    if (inflateInit(&stream) != Z_OK) {
        *reason = "inflate_init";
        return false;
    }
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    stream.avail_in = static_cast<uInt>(in.size());
    unsigned char chunk[16384];
    int rc = Z_OK;
    bool ok = true;
    // Each pass offers a fresh chunk, so 40000 bytes of output arrive as 16384, 16384 and 7232.
    // Only the end-of-stream code ends the loop successfully; running out of input is an error.
    while (rc != Z_STREAM_END) {
        stream.next_out = chunk;
        stream.avail_out = sizeof(chunk);
        rc = inflate(&stream, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END) {
            // Z_BUF_ERROR here means the input ended before the stream did.
            *reason = "inflate";
            ok = false;
            break;
        }
        const size_t produced = sizeof(chunk) - stream.avail_out;
        // Tested before the append, so `out` does not grow past the limit, however far a small
        // input would expand. Exactly maxBytes is still accepted.
        if (out.size() + produced > maxBytes) {
            *reason = "too_large";
            ok = false;
            break;
        }
        out.append(reinterpret_cast<const char*>(chunk), produced);
    }
    // Bytes after the end of the stream mean the file is not what we wrote.
    if (ok && stream.avail_in != 0) {
        *reason = "trailing_bytes";
        ok = false;
    }
    // Errors in the loop break instead of returning so that they reach this call, which frees
    // zlib's state. A partial result is then dropped.
    inflateEnd(&stream);
    if (!ok) out.clear();
    return ok;
}

}  // namespace

// ---- XTEA ----

void XteaEncryptBlock(uint32_t v[2], const uint32_t key[4]) {
    uint32_t v0 = v[0], v1 = v[1], sum = 0;
    for (unsigned i = 0; i < kCycles; ++i) {
        // The first half of a cycle uses the sum before the step is added, the second half the sum
        // after it. In the first cycle that picks key[0] for sum 0, then key[3] for sum
        // 0x9E3779B9, as its bits 11 and 12 are both set. All the arithmetic wraps at 32 bits by
        // design.
        v0 += (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + key[sum & 3]);
        sum += kDelta;
        v1 += (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + key[(sum >> 11) & 3]);
    }
    v[0] = v0;
    v[1] = v1;
}

void XteaDecryptBlock(uint32_t v[2], const uint32_t key[4]) {
    // The product wraps to 0xC6EF3720, the value the sum has after the last enciphering cycle.
    uint32_t v0 = v[0], v1 = v[1], sum = kDelta * kCycles;
    for (unsigned i = 0; i < kCycles; ++i) {
        // Undoes the halves in reverse: v1 was changed last, so it is restored first with the v0
        // and sum it was made from. Only then are the old v1 and the earlier sum there to restore
        // v0.
        v1 -= (((v0 << 4) ^ (v0 >> 5)) + v0) ^ (sum + key[(sum >> 11) & 3]);
        sum -= kDelta;
        v0 -= (((v1 << 4) ^ (v1 >> 5)) + v1) ^ (sum + key[sum & 3]);
    }
    v[0] = v0;
    v[1] = v1;
}

void XteaKeyFromBytes(const unsigned char bytes[16], uint32_t key[4]) {
    for (int i = 0; i < 4; ++i) key[i] = loadLittleEndian(bytes + 4 * i);
}

// Bytes after the first 16 are ignored. A shorter string is refused with `key` left as it was.
bool XteaKeyFromBytes(const std::string& bytes, uint32_t key[4]) {
    if (bytes.size() < kXteaKeyBytes) return false;
    XteaKeyFromBytes(reinterpret_cast<const unsigned char*>(bytes.data()), key);
    return true;
}

std::string XteaKeyToBytes(const uint32_t key[4]) {
    std::string out(kXteaKeyBytes, '\0');
    for (int i = 0; i < 4; ++i) {
        // Lowest byte first, matching loadLittleEndian, so that converting to words and back gives
        // the same bytes: 0x04030201 becomes 01 02 03 04.
        for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<char>((key[i] >> (8 * b)) & 0xFF);
    }
    return out;
}

// ---- XTEA-CBC ----

bool XteaCbcEncrypt(std::string& out, const std::string& in, const uint32_t* key) {
    if (!key) {
        out.clear();
        return false;
    }
    // Built aside: `out` and `in` may be the same string.
    const size_t pad = kXteaBlockBytes - in.size() % kXteaBlockBytes;  // 1..8
    std::string cipher;
    cipher.reserve(in.size() + pad);
    cipher = in;
    cipher.append(pad, static_cast<char>(pad));
    unsigned char* p = reinterpret_cast<unsigned char*>(&cipher[0]);
    // The chain starts from zeros and no starting block is stored, so the output is exactly the
    // padded length. XteaCbcDecrypt must start from the same zeros.
    uint32_t chain[2] = {0, 0};
    for (size_t off = 0; off < cipher.size(); off += kXteaBlockBytes) {
        // The block is loaded into v before its bytes are overwritten, which lets the buffer be
        // enciphered in place. Each result is then mixed into the next block.
        uint32_t v[2] = {loadBigEndian(p + off) ^ chain[0], loadBigEndian(p + off + 4) ^ chain[1]};
        XteaEncryptBlock(v, key);
        storeBigEndian(v[0], p + off);
        storeBigEndian(v[1], p + off + 4);
        chain[0] = v[0];
        chain[1] = v[1];
    }
    out.swap(cipher);
    return true;
}

bool XteaCbcDecrypt(std::string& out, const std::string& in, const uint32_t* key) {
    // Padding makes every ciphertext at least one whole block. This test also keeps the padding
    // check below from reading in front of the buffer.
    if (!key || in.empty() || in.size() % kXteaBlockBytes != 0) {
        out.clear();
        return false;
    }
    std::string plain(in.size(), '\0');
    const unsigned char* c = reinterpret_cast<const unsigned char*>(in.data());
    unsigned char* p = reinterpret_cast<unsigned char*>(&plain[0]);
    uint32_t chain[2] = {0, 0};
    for (size_t off = 0; off < in.size(); off += kXteaBlockBytes) {
        // The ciphertext words are kept apart because v is deciphered in place, while the next
        // block must be combined with the ciphertext, not with the plain text.
        const uint32_t c0 = loadBigEndian(c + off), c1 = loadBigEndian(c + off + 4);
        uint32_t v[2] = {c0, c1};
        XteaDecryptBlock(v, key);
        storeBigEndian(v[0] ^ chain[0], p + off);
        storeBigEndian(v[1] ^ chain[1], p + off + 4);
        chain[0] = c0;
        chain[1] = c1;
    }
    // PKCS#7: the last byte n (1..8) and n bytes of value n. Checked without an early exit.
    const unsigned n = p[plain.size() - 1];
    // Plain | and & evaluate both sides, unlike || and &&, and the loop covers all 8 positions
    // whatever n is. With n = 3 the last three bytes must be 3 and the other five are masked out;
    // with n = 9 the result is already bad, and the loop still stays within the last block.
    unsigned bad = (n == 0) | (n > kXteaBlockBytes);
    for (size_t i = 1; i <= kXteaBlockBytes; ++i) {
        const unsigned inPad = i <= n;
        bad |= inPad & (p[plain.size() - i] != n);
    }
    if (bad) {
        // Wiped because a failed padding check may still leave real plain text in the buffer.
        OPENSSL_cleanse(&plain[0], plain.size());
        out.clear();
        return false;
    }
    plain.resize(plain.size() - n);
    out.swap(plain);
    return true;
}

// ---- Randomness and hashing ----

bool RandomBytes(void* out, size_t length) {
    if (length == 0) return true;
    // RAND_bytes takes its length as an int. A zero length has already succeeded above, even with
    // a null pointer.
    if (!out || length > INT_MAX) return false;
    if (RAND_bytes(static_cast<unsigned char*>(out), static_cast<int>(length)) != 1) {
        Logger::LogA(3, kTag, "rand_bytes_failed|size=%zu", length);
        return false;
    }
    return true;
}

void SecureWipe(std::string& secret) {
    const size_t length = secret.size();
    // The spare bytes behind the text may still hold the tail of a longer value it replaced.
    secret.resize(secret.capacity());
    if (!secret.empty()) OPENSSL_cleanse(&secret[0], secret.size());
    // The length is put back, so the caller is left with a string of the same size made of zero
    // bytes, not an empty one.
    secret.resize(length);
}

void SecureAssign(std::string& secret, const std::string& value) {
    // Assigning a string to itself must stop here, or the wipe would destroy the value before it
    // is copied.
    if (&secret == &value) return;
    // Wiped first: a shorter value would leave the old one's tail, a longer one a freed copy.
    SecureWipe(secret);
    secret = value;
}

void SecureAssign(std::string& secret, std::string&& value) {
    if (&secret == &value) return;
    SecureWipe(secret);
    secret = std::move(value);
    // What the move left in `value` (a short text stays in its own small buffer) goes too.
    SecureWipe(value);
    value.clear();
}

void SecureWipe(void* data, size_t length) {
    if (data && length) OPENSSL_cleanse(data, length);
}

// Gives 0 to 2147483647, the mask clearing the sign bit. A failed draw also gives 0, so the result
// alone does not reveal a failure. Within this namespace an unqualified rand() means this function
// and not the C library's.
int rand() {
    uint32_t value = 0;
    if (!RandomBytes(&value, sizeof(value))) return 0;
    return static_cast<int>(value & 0x7fffffffu);
}

bool GenerateRandomXteaKey(uint32_t key[4]) {
    if (!key) return false;
    if (!RandomBytes(key, 4 * sizeof(uint32_t))) {
        // Leaves no partly filled key behind. The caller must heed the false result and not use
        // these words.
        std::memset(key, 0, 4 * sizeof(uint32_t));
        return false;
    }
    return true;
}

bool Sha256(const void* data, size_t length, unsigned char out[kSha256Bytes]) {
    if (!out || (!data && length)) return false;
    unsigned int size = 0;
    static const unsigned char kNothing = 0;
    // Empty input is valid and has a digest of its own. The stand-by byte supplies a non-null
    // pointer for it, and with length 0 it is not read.
    if (EVP_Digest(length ? data : &kNothing, length, out, &size, EVP_sha256(), nullptr) != 1 ||
        size != kSha256Bytes) {
        Logger::LogA(3, kTag, "sha256_failed");
        return false;
    }
    return true;
}

std::string Sha256(const std::string& data) {
    unsigned char digest[kSha256Bytes];
    // An empty string signals failure, which cannot be confused with a digest, as that has
    // kSha256Bytes bytes.
    if (!Sha256(data.data(), data.size(), digest)) return std::string();
    return std::string(reinterpret_cast<const char*>(digest), kSha256Bytes);
}

// ---- Hex ----

std::string HexEncode(const void* data, size_t length, bool upperCase) {
    static const char kUpper[] = "0123456789ABCDEF";
    static const char kLower[] = "0123456789abcdef";
    const char* digits = upperCase ? kUpper : kLower;
    std::string out;
    if (!data || length == 0) return out;
    out.resize(2 * length);
    const unsigned char* p = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < length; ++i) {
        // High half first: the byte 0x4F gives 4F, or 4f in lower case.
        out[2 * i] = digits[p[i] >> 4];
        out[2 * i + 1] = digits[p[i] & 0x0F];
    }
    return out;
}

std::string HexEncode(const std::string& bytes, bool upperCase) {
    return HexEncode(bytes.data(), bytes.size(), upperCase);
}

bool HexDecode(const char* hex, int length, char* out) {
    // Takes whole pairs only. `out` must have room for length / 2 bytes, and no terminating zero
    // is written.
    if (length < 0 || length % 2 != 0) return false;
    if (length == 0) return true;
    if (!hex || !out) return false;
    // Checked whole before anything is written, so a refused text leaves `out` alone.
    for (int i = 0; i < length; ++i) {
        if (hexValue(hex[i]) < 0) return false;
    }
    for (int i = 0; i < length / 2; ++i) {
        // Both digits are known to be valid here, so no -1 can enter the result: 4f gives (4 << 4)
        // | 15 = 79.
        out[i] = static_cast<char>((hexValue(hex[2 * i]) << 4) | hexValue(hex[2 * i + 1]));
    }
    return true;
}

bool HexDecode(const std::string& hex, std::string& out) {
    if (hex.size() > INT_MAX) return false;
    std::string bytes(hex.size() / 2, '\0');
    // Decoding goes to a separate string, so a refused text leaves `out` unchanged. The null
    // pointer for an empty result is accepted because a zero length returns before the pointers
    // are tested.
    if (!HexDecode(hex.data(), static_cast<int>(hex.size()), bytes.empty() ? nullptr : &bytes[0])) return false;
    out.swap(bytes);
    return true;
}

// ---- Data-file key ----

bool setDataFileKey(const std::string& key) {
    // Unpacked aside and outside the lock, so a key that is too short leaves the stored one in
    // force.
    KeyWords words;
    if (!XteaKeyFromBytes(key, words.w)) {
        Logger::LogA(2, kTag, "datafile_key_refused|size=%zu", key.size());
        return false;
    }
    DataFileKey& stored = dataFileKey();
    std::lock_guard<std::mutex> lock(stored.mutex);
    std::memcpy(stored.words, words.w, sizeof(stored.words));
    stored.set = true;
    return true;
}

bool setDataFileKeyHex(const std::string& hex) {
    const std::string digits = trimBlanks(hex);
    std::string bytes;
    // Exactly 32 digits are required once the outer blanks are gone. Passing this test also means
    // `bytes` holds 16 bytes, which the wipe below relies on.
    if (digits.size() != 2 * kXteaKeyBytes || !HexDecode(digits, bytes)) {
        Logger::LogA(2, kTag, "datafile_key_refused|reason=not_32_hex_digits");
        return false;
    }
    const bool ok = setDataFileKey(bytes);
    OPENSSL_cleanse(&bytes[0], bytes.size());
    return ok;
}

bool loadDataFileKeyFile(const std::string& path, std::string* error) {
    struct stat st;
    // Only a regular file is accepted, so a directory or a pipe is turned away before it is
    // opened. stat follows links, so the test applies to the target.
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
        if (error) *error = "cannot read data-file key file " + path;
        return false;
    }
    // A key others can read is no longer a secret of this machine (the password file's rule).
    if (st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) {
        // The mask leaves at most four octal digits, which fit with the terminator: a mode of 0640
        // is refused for its group read bit and shown as 0640.
        char mode[8];
        std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
        if (error) {
            *error = "data-file key file " + path + " may be read or written by group or others (mode " + mode +
                     "); it must be accessible by its owner only (0600)";
        }
        return false;
    }
    // Checked before reading, so that a wrong path does not pull a large file into memory; 32
    // digits with blanks around them need far less.
    if (st.st_size > 4096) {
        if (error) *error = "data-file key file " + path + " is too large";
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        if (error) *error = "cannot read data-file key file " + path;
        return false;
    }
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const bool ok = setDataFileKeyHex(text);
    // The text is the key in readable form, so it is wiped whether or not it was accepted.
    if (!text.empty()) OPENSSL_cleanse(&text[0], text.size());
    if (!ok) {
        if (error) *error = "data-file key file " + path + " does not hold 32 hex digits";
        return false;
    }
    Logger::LogA(1, kTag, "datafile_key_loaded|path=%s", path.c_str());
    return true;
}

// From here the calls without a key argument fail until a key is set again. A decode that has
// already copied the key carries on with its copy.
void clearDataFileKey() {
    DataFileKey& stored = dataFileKey();
    std::lock_guard<std::mutex> lock(stored.mutex);
    OPENSSL_cleanse(stored.words, sizeof(stored.words));
    stored.set = false;
}

// The answer can be out of date as soon as the lock is released. The calls that need the key test
// for it themselves when they copy it.
bool hasDataFileKey() {
    DataFileKey& stored = dataFileKey();
    std::lock_guard<std::mutex> lock(stored.mutex);
    return stored.set;
}

// ---- Data files ----
// Each of these reads all of its input before it touches `out`, so the two may overlap.

bool TEADecryptAndUncompress(const unsigned char* in, int length, const uint32_t key[4], std::string& out,
                             size_t maxBytes) {
    if (!key || !in || length <= 0) {
        out.clear();
        return false;
    }
    std::string deciphered;
    // The input is copied into a string of its own and deciphered before `out` is cleared, so `in`
    // may point into `out`.
    const bool deciphers =
        XteaCbcDecrypt(deciphered, std::string(reinterpret_cast<const char*>(in), size_t(length)), key);
    out.clear();
    if (!deciphers) {
        // Also what a plain file meets; the caller decides whether that is a failure.
        Logger::LogA(0, kTag, "decode_datafile_failed|reason=decipher, size=%d", length);
        return false;
    }
    const char* reason = "";
    // A caller can lower the limit but not raise it: anything above kDataFileMaxBytes counts as
    // kDataFileMaxBytes.
    if (!inflateCapped(deciphered, out, std::min(maxBytes, kDataFileMaxBytes), &reason)) {
        // A plain file or a wrong key can pass the padding check by chance, since a last byte of 1
        // is enough, and then usually fails in zlib; that is logged at the lowest level. Exceeding
        // the limit is logged higher.
        const int level = std::strcmp(reason, "too_large") == 0 ? 2 : 0;
        Logger::LogA(level, kTag, "decode_datafile_failed|reason=%s, size=%d, limit=%zu", reason, length,
                     std::min(maxBytes, kDataFileMaxBytes));
        return false;
    }
    return true;
}

bool TEADecryptAndUncompress(const unsigned char* in, int length, std::string& out) {
    KeyWords key;
    if (!copyDataFileKey(key.w)) {
        out.clear();
        Logger::LogA(2, kTag, "decode_datafile_failed|reason=no_key, size=%d", length);
        return false;
    }
    return TEADecryptAndUncompress(in, length, key.w, out);
}

bool TEADecryptAndUncompress(const std::string& in, std::string& out) {
    // The length is passed on as an int, so a larger size would not survive the cast.
    if (in.size() > INT_MAX) {
        out.clear();
        Logger::LogA(2, kTag, "decode_datafile_failed|reason=too_large, size=%zu", in.size());
        return false;
    }
    return TEADecryptAndUncompress(reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()),
                                   out);
}

bool TEACompressAndEncrypt(const std::string& in, const uint32_t key[4], std::string& out) {
    if (!key) {
        out.clear();
        return false;
    }
    // Decoding refuses output beyond this same limit, so a larger file could be written but not
    // read back.
    if (in.size() > kDataFileMaxBytes) {
        out.clear();
        Logger::LogA(2, kTag, "encode_datafile_failed|reason=too_large, size=%zu, limit=%zu", in.size(),
                     kDataFileMaxBytes);
        return false;
    }
    // compressBound gives the worst case, so compress2 has room even for data that does not
    // shrink. `size` goes in as the room available and comes back as the length used, hence the
    // resize below.
    uLongf size = compressBound(static_cast<uLong>(in.size()));
    std::string packed(size, '\0');
    if (compress2(reinterpret_cast<Bytef*>(&packed[0]), &size, reinterpret_cast<const Bytef*>(in.data()),
                  static_cast<uLong>(in.size()), Z_BEST_COMPRESSION) != Z_OK) {
        out.clear();
        Logger::LogA(3, kTag, "encode_datafile_failed|reason=deflate");
        return false;
    }
    packed.resize(size);
    // Enciphering comes last because ciphertext hardly compresses; decoding relies on this order.
    return XteaCbcEncrypt(out, packed, key);
}

bool TEACompressAndEncrypt(const std::string& in, std::string& out) {
    KeyWords key;
    if (!copyDataFileKey(key.w)) {
        out.clear();
        Logger::LogA(2, kTag, "encode_datafile_failed|reason=no_key");
        return false;
    }
    return TEACompressAndEncrypt(in, key.w, out);
}

}  // namespace CryptUtil
