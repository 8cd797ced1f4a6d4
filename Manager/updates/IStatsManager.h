#pragma once

#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <json/value.h>

namespace Data {
class ZefStatsInfo;
}  // namespace Data

namespace ZefCore {

// Usage statistics: small JSON records {"category", "action", "index", value...}, running counts
// and action timings, handed out in batches for command 501. Unsent records survive a restart.
class IStatsManager {
public:
    virtual ~IStatsManager() = default;

    // Empties every store into texts: the texts handed back first, then the ready texts, then
    // the records packed 50 to a JSON array. False when there is nothing to send, and while not
    // ready (then nothing is taken and `texts` is left alone). Each record is handed out once.
    virtual bool collectStats(std::vector<std::string>& texts) = 0;
    // Appends a copy of one record (a JSON object) to the pending records.
    virtual void recordJson(const Json::Value& record) = 0;
    // Keeps a copy of one record (a JSON object) with the unsent records, which are stored for
    // the next run if they are not sent before.
    virtual void recordUnsentJson(const Json::Value& record) = 0;
    // Writes the unsent records, with those stored before, to the configuration store; true when
    // there was nothing to write or the write succeeded. On failure they stay in memory.
    virtual bool storeUnsentStatsToDB() = 0;

    // The rest move to the logic thread themselves.
    virtual void recordActionCount(const std::string& category, const std::string& action, const unsigned& index) = 0;
    virtual void recordInt(const std::string& category, const std::string& action, const unsigned& index,
                           const int& value) = 0;
    virtual void recordUInt64(const std::string& category, const std::string& action, const unsigned& index,
                              const unsigned long long& value) = 0;
    virtual void recordBool(const std::string& category, const std::string& action, const unsigned& index,
                            const bool& value) = 0;
    virtual void recordTimestamp(const std::string& category, const std::string& action, const unsigned& index,
                                 const unsigned long long& value) = 0;
    virtual void recordActionStartTimestamp(const std::string& category, const std::string& action,
                                            const unsigned& index, const unsigned long long& timestamp) = 0;
    virtual void recordActionEndTimestamp(const std::string& category, const std::string& action,
                                          const unsigned& index, const unsigned long long& timestamp) = 0;
    // A "timestamp" member is added only when `timestamp` is not 0.
    virtual void recordString(const std::string& category, const std::string& action, const unsigned& index,
                              const std::string& value, const unsigned& timestamp) = 0;
    // Adds the record's own JSON text, unchanged, to the ready texts.
    virtual void recordStatsInfo(boost::shared_ptr<Data::ZefStatsInfo> info) = 0;

    // Takes back one text that collectStats handed out and that could not be sent (the network
    // manager refused it), so that it is not lost. The text comes back unchanged and may carry
    // several records. The manager keeps it with what it still has to send and hands it out
    // again, unchanged, from a later collectStats; texts taken back keep their order. What has
    // not been handed out again by then goes with the unsent records at storeUnsentStatsToDB.
    // Called on the thread of the caller of collectStats (the heartbeat task runs on the
    // auto-task manager's thread); must not throw.
    virtual void restoreUnsentStats(const std::string& text) = 0;
};

}  // namespace ZefCore
