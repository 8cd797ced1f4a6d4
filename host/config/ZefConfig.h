#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/config/IZefConfig.h"

struct sqlite3;
struct sqlite3_stmt;

namespace Config {

// The configuration store on one SQLite file (WAL mode, created with mode 0600). Values keep the
// type they were stored with; data files are kept as bytes in a table of their own. One
// connection serves every thread under one mutex.
class ZefConfig final : public IZefConfig {
public:
    // Seconds since the machine started; see machineUptimeSeconds().
    using UptimeClock = std::function<uint32_t()>;
    // Deciphers and decompresses a data file; false when it cannot.
    using DataFileDecoder = std::function<bool(const std::string& data, std::string& text)>;

    struct Options {
        // What getAppId answers.
        uint32_t appId = 0;
        // Empty: machineUptimeSeconds. Must be callable from any thread.
        UptimeClock uptime;
    };

    // The store's file name in the host's data folder.
    static constexpr const char* kFileName = "zefconfig.db";

    // Opens the store at `path`, creating the file when it is missing and recovering what a
    // crash left. A file that is not a database is kept aside under a time-stamped name and a new
    // store made. Empty, with the reason in `error`, when the file cannot be created or used.
    static std::shared_ptr<ZefConfig> open(const std::string& path, const Options& options,
                                           std::string* error);
    static std::shared_ptr<ZefConfig> open(const std::string& path, std::string* error) {
        return open(path, Options(), error);
    }

    ~ZefConfig() override;
    ZefConfig(const ZefConfig&) = delete;
    ZefConfig& operator=(const ZefConfig&) = delete;

    const std::string& path() const { return path_; }
    // Where the file found at path() was kept because it was not a database; empty if it was.
    const std::string& setAsideAs() const { return setAsideAs_; }
    // The region last handed to setRegion; empty before.
    std::string region() const;
    // Installs the decoder that decodeDataFile uses; until then decoding fails.
    void setDataFileDecoder(DataFileDecoder decoder);
    // Puts everything written so far into the main file (a full checkpoint of the journal, the
    // file synced), so the values survive whatever happens to the process next.
    bool flush();

    // IZefConfig
    void setRegion(const std::string& region) override;
    uint32_t getServerTime() const override;
    uint32_t getAppId() const override;
    std::string getDataFile(uint32_t id) const override;
    bool getBool(uint32_t id, bool& out) const override;
    bool getInt(uint32_t id, int32_t& out) const override;
    bool getUInt(uint32_t id, uint32_t& out) const override;
    bool getUInt64(uint32_t id, uint64_t& out) const override;
    bool getString(uint32_t id, std::string& out) const override;
    bool getIntList(uint32_t id, std::vector<int32_t>& out) const override;
    bool setBool(uint32_t id, bool value) override;
    bool setInt(uint32_t id, int32_t value) override;
    bool setUInt(uint32_t id, uint32_t value) override;
    bool setUInt64(uint32_t id, uint64_t value) override;
    bool setString(uint32_t id, const std::string& value) override;
    bool decodeDataFile(const std::string& data, std::string& text) const override;
    bool setIntList(uint32_t id, const std::vector<int32_t>& value) override;
    bool setDataFile(uint32_t id, const std::string& bytes) override;

    // The type tag stored with each value.
    enum class ValueType : int { Bool = 1, Int = 2, UInt = 3, UInt64 = 4, String = 5, IntList = 6 };

private:
    struct Value;

    ZefConfig(std::string path, const Options& options);
    bool openDatabase(std::string* error);

    // The stored value of `id` when it has type `want` and a sound shape; logs a type mismatch
    // or a malformed row and reports absent.
    bool readValue(uint32_t id, ValueType want, Value& value) const;
    bool writeValue(uint32_t id, ValueType type, const Value& value);
    // The server-time offset counts from this boot's start: the boot it was taken in is kept
    // beside it, and an offset from another boot (or of unknown boot) is not used.
    void recordOffsetBootLocked();
    bool offsetIsFromThisBoot() const;

    const std::string path_;
    std::string setAsideAs_;
    const uint32_t appId_;
    const UptimeClock uptime_;

    mutable std::mutex mutex_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* selectValue_ = nullptr;
    sqlite3_stmt* upsertValue_ = nullptr;
    sqlite3_stmt* selectFile_ = nullptr;
    sqlite3_stmt* upsertFile_ = nullptr;
    std::string region_;
    DataFileDecoder decoder_;
};

}  // namespace Config
