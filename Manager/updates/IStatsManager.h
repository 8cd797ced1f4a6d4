#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <json/value.h>

namespace ZefCore {

// Usage statistics.
class IStatsManager {
public:
    virtual ~IStatsManager() = default;

    // Appends a copy of one record to the pending records.
    virtual void recordJson(const Json::Value& record) = 0;
    // Keeps a copy of one record with the unsent records, which are stored and sent later.
    virtual void recordUnsentJson(const Json::Value& record) = 0;
    // Typed records {category, action, index, value}; they move to the logic thread themselves.
    virtual void recordInt(const std::string& category, const std::string& action, const unsigned& index, const int32_t& value) = 0;
    virtual void recordBool(const std::string& category, const std::string& action, const unsigned& index, const bool& value) = 0;
    virtual void recordTimestamp(const std::string& category, const std::string& action, const unsigned& index, const uint64_t& value) = 0;
    virtual void recordString(const std::string& category, const std::string& action, const unsigned& index, const std::string& value, const unsigned& timestamp) = 0;
    // Hands out the pending records as texts (each handed out once); false while not ready.
    virtual bool collectStats(std::vector<std::string>& texts) = 0;
    // Takes back one text that collectStats handed out and that could not be sent (the network
    // manager refused it), so that it is not lost. The text comes back unchanged and may carry
    // several records. The manager keeps it with what it still has to send and hands it out
    // again, unchanged, from a later collectStats; texts taken back keep their order. What has
    // not been handed out again by then goes with the unsent records at storeUnsentStatsToDB.
    // Called on the thread of the caller of collectStats (the heartbeat task runs on the
    // auto-task manager's thread); must not throw.
    virtual void restoreUnsentStats(const std::string& text) = 0;
    // Stores the pending records for the next run.
    virtual void storeUnsentStatsToDB() = 0;
};

}  // namespace ZefCore
