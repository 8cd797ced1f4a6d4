/*
 * Derives the machine's id in tiers, each used only when the one before gave nothing. The system's
 * id file is read, trimmed and hashed; failing that, bytes kept in the data folder are read or
 * created there; failing that, random bytes are returned and not kept. Only the first two tiers
 * give the same id on the next call.
 */
#include "host/basekit/MachineId.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "host/basekit/Logger.h"
#include "host/filesystem/PathHelper.h"

namespace {

const char* const kTag = "ZefMachineId";
const char* const kLabel = "zefhost machine id";
const char* const kFallbackName = "machine.id";

bool readFile(const std::string& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream buffer;
    buffer << in.rdbuf();
    out = buffer.str();
    return !in.bad();
}

// Text of only whitespace becomes empty, which the caller treats like a missing id file. For
// "ab1\n", begin is 0 and end is 2, so 3 characters are kept and the line ending cannot change the
// hash.
std::string trimmed(const std::string& text) {
    const size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return std::string();
    const size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

// Writes a new file with mode 0600; fails when one is already there.
bool writeNewFile(const std::string& path, const std::string& bytes) {
    // O_EXCL lets exactly one of several racing callers create the file; the others get false and
    // go back to reading. O_NOFOLLOW refuses a symbolic link at the path's last component.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return false;
    size_t done = 0;
    while (done < bytes.size()) {
        // A write may take fewer bytes than asked, so each round continues at `done`.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<size_t>(n);
    }
    const bool ok = done == bytes.size() && ::fsync(fd) == 0;
    ::close(fd);
    // A partly written or unsynced file is removed, or a later run would adopt its bytes as the
    // id.
    if (!ok) ::unlink(path.c_str());
    return ok;
}

std::string randomBytes() {
    std::string bytes(MachineId::kBytes, '\0');
    // RAND_bytes returns 1 only on success. Failure is passed on as an empty string, which callers
    // must tell from an id.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&bytes[0]), static_cast<int>(bytes.size())) != 1) return std::string();
    return bytes;
}

}  // namespace

std::string MachineId::get_id_bytes() {
    return idBytesFrom(kMachineIdFile, fshelper::PathHelper::getProgramDataFolder().string());
}

std::string MachineId::idBytesFrom(const std::string& machineIdFile, const std::string& dataFolder) {
    std::string raw;
    if (readFile(machineIdFile, raw)) raw = trimmed(raw);
    if (!raw.empty()) {
        unsigned char mac[EVP_MAX_MD_SIZE];
        unsigned int macLength = 0;
        // The label is the HMAC key and the machine's id is the message, so changing the label
        // changes every id derived here.
        const bool ok = HMAC(EVP_sha256(), kLabel, static_cast<int>(std::strlen(kLabel)),
                             reinterpret_cast<const unsigned char*>(raw.data()), raw.size(), mac, &macLength) != nullptr;
        // Wiped before either outcome is handled, so the raw id does not linger in freed memory.
        OPENSSL_cleanse(&raw[0], raw.size());
        if (ok && macLength == kBytes) return std::string(reinterpret_cast<const char*>(mac), macLength);
        Logger::LogA(3, kTag, "machine_id_hmac_failed");
    }

    if (dataFolder.empty()) {
        // Nowhere to keep one: an id for this run only.
        Logger::LogA(2, kTag, "machine_id_not_kept|reason=no_data_folder");
        return randomBytes();
    }
    const std::string path = dataFolder + "/" + kFallbackName;
    // The second round serves a caller that lost the race to create the file, or one that has just
    // removed an empty file.
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string kept;
        if (readFile(path, kept)) {
            if (kept.size() == kBytes) return kept;
            Logger::LogA(2, kTag, "machine_id_file_bad|size=%zu", kept.size());
            // Any bytes keep the id stable; an empty file (a write cut short) is made again.
            if (!kept.empty()) return kept;
            ::unlink(path.c_str());
            continue;
        }
        const std::string fresh = randomBytes();
        if (fresh.empty()) break;
        if (writeNewFile(path, fresh)) return fresh;
        // Another caller may have made it first: read that one.
    }
    Logger::LogA(2, kTag, "machine_id_not_kept|path=%s, err=%s", path.c_str(), std::strerror(errno));
    return randomBytes();
}
