#pragma once

#include <string>

namespace Database {

// Seals the secrets the database keeps (stored credentials, login tokens): AES-256-GCM with a
// fresh 12-byte nonce per value, under a key derived with HKDF-SHA-256 from a random key file
// in the data folder and this machine's id. A sealed value is nonce, cipher text and 16-byte
// tag; the caller's associated data binds it to its place (table and row).
class DatabaseSeal {
public:
    static constexpr const char* kKeyFileName = "zefdatabase.key";
    static constexpr size_t kKeyBytes = 32;

    DatabaseSeal() = default;
    ~DatabaseSeal();
    DatabaseSeal(const DatabaseSeal&) = delete;
    DatabaseSeal& operator=(const DatabaseSeal&) = delete;

    // False, with the path and the reason in `error`, when the key file is there but refused:
    // group or others may read or write it, or it is not of the length of a key this host makes. A
    // missing or empty file passes (init makes a new key).
    static bool checkKeyFile(const std::string& keyFilePath, std::string* error);

    // Reads the key file (making it, mode 0600, when missing) and derives the key with the
    // machine id as salt. False, with the reason in `error`, when there is no key or the key
    // file is refused (see checkKeyFile).
    bool init(const std::string& keyFilePath, const std::string& machineId, std::string* error);

    bool seal(const std::string& plain, const std::string& associated, std::string& sealed) const;
    // False when the value does not open: another key, another place, changed bytes.
    bool open(const std::string& sealed, const std::string& associated, std::string& plain) const;

private:
    unsigned char key_[kKeyBytes] = {};
    bool ready_ = false;
};

}  // namespace Database
