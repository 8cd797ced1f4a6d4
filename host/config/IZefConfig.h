#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace Config {

// The host's configuration store: typed values under numeric ids (see ConfigIds.h) and the data
// files that the servers deliver. Callable from any thread.
//
// A read reports whether the id holds a value of the asked type; when it does not, the out value
// is left untouched, so a caller's starting value is its default. A value stored with one type
// and read with another reads as absent. Texts are UTF-8; data files are raw bytes.
class IZefConfig {
public:
    virtual ~IZefConfig() = default;

    // Takes up the account's real region (already stored under the real-region id by the caller).
    virtual void setRegion(const std::string& region) = 0;
    // The server's current time in seconds: the stored server-time offset plus the machine's
    // uptime; the local clock while no offset is stored.
    virtual uint32_t getServerTime() const = 0;
    // This client's own application id.
    virtual uint32_t getAppId() const = 0;
    // A data file's bytes as delivered (still enciphered and compressed); empty when absent.
    virtual std::string getDataFile(uint32_t id) const = 0;

    virtual bool getBool(uint32_t id, bool& out) const = 0;
    virtual bool getInt(uint32_t id, int32_t& out) const = 0;
    virtual bool getUInt(uint32_t id, uint32_t& out) const = 0;
    virtual bool getUInt64(uint32_t id, uint64_t& out) const = 0;
    virtual bool getString(uint32_t id, std::string& out) const = 0;
    virtual bool getIntList(uint32_t id, std::vector<int32_t>& out) const = 0;

    // True when the value was stored; a following read of the id with the same type returns it.
    // A value replaces whatever the id held before, whatever its type.
    virtual bool setBool(uint32_t id, bool value) = 0;
    virtual bool setInt(uint32_t id, int32_t value) = 0;
    virtual bool setUInt(uint32_t id, uint32_t value) = 0;
    virtual bool setUInt64(uint32_t id, uint64_t value) = 0;
    virtual bool setString(uint32_t id, const std::string& value) = 0;

    // Deciphers and decompresses a data file read with getDataFile into its plain text; false
    // (and `text` untouched) when it cannot be decoded.
    virtual bool decodeDataFile(const std::string& data, std::string& text) const = 0;

    // The host's own writers: server-tuned lists and delivered data files.
    virtual bool setIntList(uint32_t id, const std::vector<int32_t>& value) = 0;
    virtual bool setDataFile(uint32_t id, const std::string& bytes) = 0;
};

}  // namespace Config
