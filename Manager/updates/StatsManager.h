#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <tuple>
#include <vector>

#include <json/value.h>

#include "Manager/updates/IStatsManager.h"
#include "host/framework/NamedSigslot.h"
#include "host/platform/ZefBaseRunModeObj.h"
#include "host/platform/ZefBaseStateObj.h"
#include "runtime/task/CallbackHolder.h"

namespace Config {
class IZefConfig;
}  // namespace Config

namespace ZefCore {

// Gathers the usage statistics and hands them out in batches for command 501: the heartbeat
// collects them on each run, and the recorder sends them itself when the connection comes back,
// the application signs in or ends. Unsent records go to the configuration store (id 5021) and
// come out again at the first collection of a later run.
//
// Threads: collectStats, recordJson, recordUnsentJson, storeUnsentStatsToDB, restoreUnsentStats,
// sendStats and the hooks run on their caller's thread; the other record operations move to the
// logic thread. Four locks, never held together: the list lock (pending and unsent records, and
// id 5021 while it is read and written), the count lock, the timing lock and the text lock
// (ready and handed-back texts). No lock is held across a send; the recorder calls no other
// manager and emits nothing.
//
// Every store is bounded: past its cap the oldest entries go, counted per store and reported
// once ("stats_dropped|list=%s, num=%u") at the next collection or store.
class StatsManager : public IStatsManager, public Framework::ZefBaseRunModeObj, public Framework::ZefBaseStateObj {
public:
    // Records per batch text.
    static constexpr size_t kBatchSize = 50;
    // Caps: each record store (pending, unsent, closed intervals, lone ends), each text store
    // (ready, handed back), and the records written to the configuration store.
    static constexpr size_t kMaxRecords = 10000;
    static constexpr size_t kMaxTexts = 500;
    static constexpr size_t kMaxStoredRecords = 10000;

    StatsManager();
    ~StatsManager() override;
    StatsManager(const StatsManager&) = delete;
    StatsManager& operator=(const StatsManager&) = delete;

    // --- IStatsManager ---
    bool collectStats(std::vector<std::string>& texts) override;
    void recordJson(const Json::Value& record) override;
    void recordUnsentJson(const Json::Value& record) override;
    bool storeUnsentStatsToDB() override;
    void recordActionCount(const std::string& category, const std::string& action, const unsigned& index) override;
    void recordInt(const std::string& category, const std::string& action, const unsigned& index,
                   const int& value) override;
    void recordUInt64(const std::string& category, const std::string& action, const unsigned& index,
                      const unsigned long long& value) override;
    void recordBool(const std::string& category, const std::string& action, const unsigned& index,
                    const bool& value) override;
    void recordTimestamp(const std::string& category, const std::string& action, const unsigned& index,
                         const unsigned long long& value) override;
    void recordActionStartTimestamp(const std::string& category, const std::string& action, const unsigned& index,
                                    const unsigned long long& timestamp) override;
    void recordActionEndTimestamp(const std::string& category, const std::string& action, const unsigned& index,
                                  const unsigned long long& timestamp) override;
    void recordString(const std::string& category, const std::string& action, const unsigned& index,
                      const std::string& value, const unsigned& timestamp) override;
    void recordStatsInfo(boost::shared_ptr<Data::ZefStatsInfo> info) override;
    void restoreUnsentStats(const std::string& text) override;

    // --- Hooks (on the calling thread) ---
    void onRunModeChanged(uint32_t oldMode, uint32_t newMode) override;
    void onAppStateChanged(Zef::AppState oldState, Zef::AppState newState) override;
    // "CheckInstalledDownloaded": from now on collections hand records out.
    void onTcpConnectionKeyUpdated();
    // "AboutToQuit": sends what there is, connection state or not.
    void onAboutToQuit();

    // Collects and sends every text as command 501, when online (or quitting) and connected.
    void sendStats();

    bool isReady() const { return ready_.load(); }

private:
    using Key = std::tuple<std::string, std::string, unsigned>;
    struct Interval {
        Key key;
        unsigned long long start;
        unsigned long long end;
    };
    struct LoneEnd {
        Key key;
        unsigned long long end;
    };
    enum DropList { kDropPending, kDropUnsent, kDropIntervals, kDropLoneEnds, kDropTexts, kDropReturned,
                    kDropStored, kDropListCount };

    // Appends to a bounded store, dropping (and counting) the oldest entries past `cap`.
    template <class T>
    void appendBounded(std::deque<T>& store, T item, size_t cap, DropList list);
    void noteDropped(DropList list, size_t count);
    // One level-2 line per store that dropped entries since the last report.
    void reportDropped();
    // Reads the records stored under id 5021 (an array's elements), without clearing it;
    // `holdsText` tells whether the id held any text. Called with the list lock held.
    static std::vector<Json::Value> readStoredRecords(Config::IZefConfig& config, bool* holdsText);
    // The records of a handed-back text: an array's elements, an object as one record; false for
    // anything else.
    static bool recordsOfText(const std::string& text, std::vector<Json::Value>& records);

    std::mutex listMutex_;
    std::deque<Json::Value> pending_;
    std::deque<Json::Value> unsent_;

    std::mutex countMutex_;
    std::map<Key, uint32_t> counts_;

    std::mutex timingMutex_;
    std::map<Key, unsigned long long> openStarts_;
    std::deque<Interval> intervals_;
    std::deque<LoneEnd> loneEnds_;

    std::mutex textMutex_;
    std::deque<std::string> readyTexts_;
    // Texts handed out that could not be sent; they come out again first.
    std::deque<std::string> returnedTexts_;

    std::atomic<size_t> dropped_[kDropListCount] = {};
    std::atomic<bool> ready_{false};
    std::atomic<bool> quitting_{false};

    nsNamedSigslot::ObjectContainer<nsNamedSigslot::ObjectBase> signals_;
    Framework::CallbackHolder callbacks_;
};

}  // namespace ZefCore
