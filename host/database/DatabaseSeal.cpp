/*
 * Turns a key file and a machine id into one in-memory key, then encrypts and authenticates single
 * values with it. init must succeed first: it reads the key file, or makes one through a temporary
 * file and a link, and derives key_ from its bytes. Until ready_ is set, seal and open return
 * false. Both work on one string laid out as nonce, body, tag, and hand back a result only once
 * every cipher step has passed. Key bytes held in local strings are wiped after use.
 */
#include "host/database/DatabaseSeal.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace Database {

namespace {

constexpr size_t kNonceBytes = 12;
constexpr size_t kTagBytes = 16;
// Mixed into the derivation in init. Changing this text gives another key, so values sealed before
// the change no longer open.
const char* const kInfo = "zefdatabase seal v1";

// Lets unique_ptr free the context on every return path, including the early failures in seal and
// open.
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* ctx) const { EVP_PKEY_CTX_free(ctx); }
};

// Missing and Empty both lead init to make a new key; Refused alone is an error, and it comes with
// a reason.
enum class KeyFile { Read, Missing, Empty, Refused };

std::string modeText(mode_t mode) {
    char text[8];
    // The mask drops the file type bits: a regular file's 0100644 prints as 0644. Four digits and
    // the terminator fit the buffer.
    std::snprintf(text, sizeof(text), "%04o", static_cast<unsigned>(mode & 07777));
    return text;
}

// Reads the key file into `out`. A file that group or others may read or write, or one of
// another length than a key this host makes, is refused with the reason in `why`: values sealed
// under a short key would not open, new ones would be sealed under it, and a key others could
// read is no secret. An empty file is a creation cut short by an older build: nothing was
// sealed under it.
KeyFile readKeyFile(const std::string& path, std::string& out, std::string& why) {
    out.clear();
    // With O_NOFOLLOW a symbolic link as the last path component fails to open and ends as
    // Refused. The checks below use this descriptor, so they describe the very file that is read.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return KeyFile::Missing;
        why = "cannot read database key file " + path + ": " + std::strerror(errno);
        return KeyFile::Refused;
    }
    struct stat st {};
    KeyFile result = KeyFile::Refused;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        why = "database key file " + path + " is not a regular file";
    } else if (st.st_mode & (S_IRGRP | S_IWGRP | S_IROTH | S_IWOTH)) {
        why = "database key file " + path + " may be read or written by group or others (mode " +
              modeText(st.st_mode) + "); it must be accessible by its owner only (0600)";
    } else if (st.st_size == 0) {
        // Reached only after the type and mode checks, so an empty file that others may read is
        // refused, not replaced.
        result = KeyFile::Empty;
    } else if (static_cast<uint64_t>(st.st_size) != DatabaseSeal::kKeyBytes) {
        why = "database key file " + path + " holds " + std::to_string(static_cast<long long>(st.st_size)) +
              " bytes, not the " + std::to_string(DatabaseSeal::kKeyBytes) + " of a key this host makes";
    } else {
        out.assign(DatabaseSeal::kKeyBytes, '\0');
        size_t done = 0;
        while (done < out.size()) {
            const ssize_t n = ::read(fd, &out[done], out.size() - done);
            if (n < 0 && errno == EINTR) continue;
            // Zero here means the file became shorter after fstat; the short count is then refused
            // below.
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        if (done == out.size()) {
            result = KeyFile::Read;
        } else {
            // Wiped before clear(), which only resets the length and leaves the partial key in
            // memory.
            OPENSSL_cleanse(&out[0], out.size());
            out.clear();
            why = "cannot read database key file " + path;
        }
    }
    ::close(fd);
    return result;
}

// Writes the key to a temporary file and links it into place, so that the key file never exists
// half-written. EEXIST in `err`: another opener made it first.
bool writeNewKeyFile(const std::string& path, const std::string& bytes, int& err) {
    // The same folder keeps both names on one file system, which link() needs. mkostemp replaces
    // the X's in place, so temp then holds the real name.
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkostemp(&temp[0], O_CLOEXEC);  // mode 0600
    if (fd < 0) {
        err = errno;
        return false;
    }
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    // Synced before the link, so the final name never leads to a key whose bytes are not yet on
    // disk.
    bool ok = done == bytes.size() && ::fsync(fd) == 0;
    err = ok ? 0 : (errno ? errno : EIO);
    ::close(fd);
    // link() fails with EEXIST when the name is taken, where rename() would replace a key that
    // another opener may already be sealing under.
    if (ok && ::link(temp.c_str(), path.c_str()) != 0) {
        err = errno;
        ok = false;
    }
    ::unlink(temp.c_str());
    if (ok) {
        // The new name is on disk before anything is sealed under the key.
        const size_t slash = path.rfind('/');
        // "data/k" gives "data", "/k" gives "/", and a bare "k" gives ".".
        const std::string folder = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
        const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dirFd >= 0) {
            ::fsync(dirFd);
            ::close(dirFd);
        }
    }
    return ok;
}

}  // namespace

// OPENSSL_cleanse is used because a plain memset on memory about to go away may be optimized out.
DatabaseSeal::~DatabaseSeal() { OPENSSL_cleanse(key_, sizeof(key_)); }

// Runs the same checks as init but changes nothing on disk; the key bytes read on the way are
// wiped at once.
bool DatabaseSeal::checkKeyFile(const std::string& keyFilePath, std::string* error) {
    std::string material;
    std::string why;
    const KeyFile found = readKeyFile(keyFilePath, material, why);
    if (!material.empty()) OPENSSL_cleanse(&material[0], material.size());
    if (found != KeyFile::Refused) return true;
    if (error) *error = why;
    return false;
}

bool DatabaseSeal::init(const std::string& keyFilePath, const std::string& machineId, std::string* error) {
    auto fail = [&](const std::string& why) {
        if (error) *error = why;
        return false;
    };
    std::string material;
    // The second pass serves the opener that lost the race: its link got EEXIST, so it now reads
    // the winner's file. If that yields no key either, material stays empty and init fails.
    for (int attempt = 0; attempt < 2 && material.empty(); ++attempt) {
        std::string why;
        const KeyFile found = readKeyFile(keyFilePath, material, why);
        if (found == KeyFile::Read) break;
        if (found == KeyFile::Refused) return fail(why);
        // The empty file has to go first, since link() in writeNewKeyFile cannot take over an
        // existing name.
        if (found == KeyFile::Empty) ::unlink(keyFilePath.c_str());
        std::string fresh(kKeyBytes, '\0');
        if (RAND_bytes(reinterpret_cast<unsigned char*>(&fresh[0]), static_cast<int>(fresh.size())) != 1) {
            return fail("no random bytes for the key file");
        }
        int err = 0;
        if (writeNewKeyFile(keyFilePath, fresh, err)) {
            material = fresh;
        } else if (err != EEXIST) {
            OPENSSL_cleanse(&fresh[0], fresh.size());
            return fail("cannot write database key file " + keyFilePath + ": " + std::strerror(err));
        }
        OPENSSL_cleanse(&fresh[0], fresh.size());
        // EEXIST: another opener made it first; read theirs.
    }
    if (material.empty()) return fail("no key file");

    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
    // In: the room in key_. Out: the bytes written, which must again be all 32.
    size_t length = sizeof(key_);
    const bool derived =
        ctx && EVP_PKEY_derive_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) == 1 &&
        EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), reinterpret_cast<const unsigned char*>(machineId.data()),
                                    static_cast<int>(machineId.size())) == 1 &&
        EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), reinterpret_cast<const unsigned char*>(material.data()),
                                   static_cast<int>(material.size())) == 1 &&
        EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const unsigned char*>(kInfo),
                                    static_cast<int>(std::strlen(kInfo))) == 1 &&
        EVP_PKEY_derive(ctx.get(), key_, &length) == 1 && length == sizeof(key_);
    // Wiped whether or not the derivation worked; only key_ is needed from here on.
    OPENSSL_cleanse(&material[0], material.size());
    if (!derived) return fail("key derivation failed");
    ready_ = true;
    return true;
}

// A 5-byte plain gives 33 bytes: nonce at 0 to 11, cipher text at 12 to 16, tag at 17 to 32. On
// failure `sealed` keeps its old content.
bool DatabaseSeal::seal(const std::string& plain, const std::string& associated, std::string& sealed) const {
    if (!ready_) return false;
    std::string out(kNonceBytes + plain.size() + kTagBytes, '\0');
    unsigned char* nonce = reinterpret_cast<unsigned char*>(&out[0]);
    unsigned char* body = nonce + kNonceBytes;
    // GCM loses its protection when a nonce repeats under one key, so each call draws a new one.
    if (RAND_bytes(nonce, static_cast<int>(kNonceBytes)) != 1) return false;
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    int total = 0;
    // The order matters: cipher, nonce length, then key and nonce. The update with a null output
    // feeds in the associated data, which is authenticated but not stored, so open needs the same
    // text again.
    bool ok = ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) == 1 &&
              EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key_, nonce) == 1 &&
              EVP_EncryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(associated.data()),
                                static_cast<int>(associated.size())) == 1;
    if (ok && !plain.empty()) {
        ok = EVP_EncryptUpdate(ctx.get(), body, &n, reinterpret_cast<const unsigned char*>(plain.data()),
                               static_cast<int>(plain.size())) == 1;
        total = n;
    }
    // GCM adds no bytes here, but the tag can be fetched only after this step.
    ok = ok && EVP_EncryptFinal_ex(ctx.get(), body + total, &n) == 1;
    total += ok ? n : 0;
    // The size check guarantees that the tag lands exactly in the last 16 bytes.
    ok = ok && static_cast<size_t>(total) == plain.size() &&
         EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagBytes), body + total) == 1;
    if (!ok) return false;
    sealed.swap(out);
    return true;
}

bool DatabaseSeal::open(const std::string& sealed, const std::string& associated, std::string& plain) const {
    // The shortest valid value is 28 bytes: nonce and tag around an empty text.
    if (!ready_ || sealed.size() < kNonceBytes + kTagBytes) return false;
    const size_t bodyLength = sealed.size() - kNonceBytes - kTagBytes;
    const unsigned char* nonce = reinterpret_cast<const unsigned char*>(sealed.data());
    const unsigned char* body = nonce + kNonceBytes;
    // A copy, because the control call takes a non-const pointer and `sealed` is const.
    std::string tag(sealed, kNonceBytes + bodyLength, kTagBytes);
    std::string out(bodyLength, '\0');
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    int n = 0;
    int total = 0;
    bool ok = ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(kNonceBytes), nullptr) == 1 &&
              EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key_, nonce) == 1 &&
              EVP_DecryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const unsigned char*>(associated.data()),
                                static_cast<int>(associated.size())) == 1;
    if (ok && bodyLength > 0) {
        ok = EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(&out[0]), &n, body,
                               static_cast<int>(bodyLength)) == 1;
        total = n;
    }
    // Has to be set before the final step, which compares it with the tag computed over associated
    // data and body.
    ok = ok && EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagBytes), &tag[0]) == 1;
    // The final step checks the tag: only an authentic value comes out.
    ok = ok && EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(&out[0]) + total, &n) == 1;
    // By now `out` may hold decrypted bytes that failed the tag check; they are wiped and `plain`
    // stays as it was.
    if (!ok) {
        if (!out.empty()) OPENSSL_cleanse(&out[0], out.size());
        return false;
    }
    plain.swap(out);
    return true;
}

}  // namespace Database
