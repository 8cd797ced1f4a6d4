/*
 * Gathers usage records in memory, packs them into JSON texts and sends these through the network
 * manager, while a configuration value carries unsent records into the next run. The record
 * methods fill four groups of stores, each under its own mutex: counts, timings, record lists and
 * finished texts. collectStats empties them one after another, sendStats passes each text on and
 * gives refused ones back through restoreUnsentStats, and storeUnsentStatsToDB merges returned and
 * unsent records into the stored value. Nothing is collected until the connection signal has set
 * ready_, and losing the connection clears it again.
 */
#include "Manager/updates/StatsManager.h"

#include <exception>
#include <memory>
#include <utility>

#include <boost/make_shared.hpp>
#include <json/value.h>

#include "host/basekit/Logger.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "host/database/IDatabaseManager.h"
#include "host/datamodel/ZefStatsInfo.h"
#include "host/framework/SignalManager2.h"
#include "host/framework/SingletonT.h"
#include "host/net/IZefNetworkManager.h"
#include "host/platform/IZefPlatform.h"
#include "runtime/ObjectGetters.h"
#include "runtime/signal/NamedSignals.h"
#include "runtime/task/ThreadCheck.h"
#include "runtime/task/TrackedTask.h"
#include "schema/Commands.h"
#include "schema/JsonText.h"
#include "schema/ZefData.pb.h"

namespace ZefCore {

namespace {

const char* const kTag = "ZefStats";

// reportDropped indexes this by DropList value, so the order must follow that enum, with a name
// for each value below kDropListCount.
const char* const kDropListNames[] = {"pending", "unsent", "intervals", "lone_ends", "texts", "returned", "stored"};

// Takes the raw number from getConnectionState; onAppStateChanged makes its own test on the
// AppState values.
bool isOnline(uint32_t state) { return state == 2 || state == 3; }

// "name:value; " for each member in name order; arrays and objects are left out and named in
// a line of their own.
std::string describe(const Json::Value& record, const char* failedFormat) {
    std::string text;
    for (const std::string& name : record.getMemberNames()) {
        const Json::Value& value = record[name];
        // asString throws for an array or an object, so these must be skipped before it is called.
        // A record {"action": "Update", "index": 10} becomes "action:Update; index:10; ".
        if (value.isArray() || value.isObject()) {
            Logger::LogA(0, kTag, failedFormat, name.c_str());
            continue;
        }
        text += name;
        text += ':';
        text += value.asString();
        text += "; ";
    }
    return text;
}

// The three members that counts, timings and single values have in common; the caller adds its own
// value under a further name.
Json::Value withKey(const std::string& category, const std::string& action, unsigned index) {
    Json::Value record(Json::objectValue);
    record["category"] = category;
    record["action"] = action;
    record["index"] = Json::Value(static_cast<Json::UInt>(index));
    return record;
}

}  // namespace

StatsManager::StatsManager() {
    auto signals = SingletonT<Framework::SignalManager2>::getInstance();
    // The handler sets ready_, without which collectStats hands nothing out.
    signals_.add(signals->template connect<void()>(
        NamedSignals::CheckInstalledDownloaded::name, [this]() { onTcpConnectionKeyUpdated(); },
        "StatsManager::onTcpConnectionKeyUpdated"));
    signals_.add(signals->template connect<void()>(
        NamedSignals::AboutToQuit::name, [this]() { onAboutToQuit(); }, "StatsManager::onAboutToQuit"));
    attachRunModeObserver();
    attachStateObserver();
}

// Observers and signals are detached before cancelAll, so that none of them can hand in a new task
// after the cancelling.
StatsManager::~StatsManager() {
    detachStateObserver();
    detachRunModeObserver();
    signals_.release();
    callbacks_.cancelAll();
}

// --- Bounded stores ----------------------------------------------------------------------------

template <class T>
void StatsManager::appendBounded(std::deque<T>& store, T item, size_t cap, DropList list) {
    // The caller holds the mutex that guards the store. The new item goes in first and the oldest
    // then leave: with a cap of 3, adding d to a, b, c leaves b, c, d and counts one drop.
    store.push_back(std::move(item));
    size_t dropped = 0;
    while (store.size() > cap) {
        store.pop_front();
        ++dropped;
    }
    noteDropped(list, dropped);
}

void StatsManager::noteDropped(DropList list, size_t count) {
    // The counters are atomic because callers come here under different mutexes, or under none.
    if (count != 0) dropped_[list].fetch_add(count);
}

void StatsManager::reportDropped() {
    for (int list = 0; list < kDropListCount; ++list) {
        // Reads and clears in one step, so that a drop counted by another thread meanwhile shows
        // up in the next report instead of being lost.
        const size_t count = dropped_[list].exchange(0);
        if (count != 0) {
            Logger::LogA(2, kTag, "stats_dropped|list=%s, num=%u", kDropListNames[list], static_cast<unsigned>(count));
        }
    }
}

// --- Records ----------------------------------------------------------------------------------

void StatsManager::recordJson(const Json::Value& record) {
    // describe asks for member names, which only an object has, so other kinds are refused before
    // they reach the list.
    if (!record.isObject()) {
        Logger::LogA(2, kTag, "recording_json_refused|type=%d", static_cast<int>(record.type()));
        return;
    }
    {
        // This method does not move to the logic thread; the lock is what allows calls from
        // several threads. It covers only the append, and the text for the log is built afterwards
        // from the caller's record.
        std::lock_guard<std::mutex> lock(listMutex_);
        appendBounded(pending_, record, kMaxRecords, kDropPending);
    }
    const std::string description = describe(record, "serialize_json_failed|name=%s");
    Logger::LogA(0, kTag, "recording_json|cont=%s", description.c_str());
}

void StatsManager::recordUnsentJson(const Json::Value& record) {
    if (!record.isObject()) {
        Logger::LogA(2, kTag, "recording_unsent_json_refused|type=%d", static_cast<int>(record.type()));
        return;
    }
    {
        // Differs from recordJson in the list it fills: storeUnsentStatsToDB writes out unsent_
        // but not pending_, so a record that must outlast this run belongs here.
        std::lock_guard<std::mutex> lock(listMutex_);
        appendBounded(unsent_, record, kMaxRecords, kDropUnsent);
    }
    const std::string description = describe(record, "serialize_unsent_json_failed|name=%s");
    Logger::LogA(0, kTag, "recording_unsent_json|cont=%s", description.c_str());
}

void StatsManager::recordActionCount(const std::string& category, const std::string& action, const unsigned& index) {
    // On another thread this hands the call on and returns; the work below happens when the call
    // comes round again on the logic thread. The typed record methods that follow do the same.
    if (Framework::moveToLogicThread(callbacks_, this, &StatsManager::recordActionCount, category, action, index)) {
        return;
    }
    Framework::assertOnLogicThread();
    Logger::LogA(0, kTag, "recording_action_count|cat=%s, act=%s, ind=%u", category.c_str(), action.c_str(), index);
    std::lock_guard<std::mutex> lock(countMutex_);
    // A key seen for the first time starts at 0. Three calls with the same category, action and
    // index thus become one record with a "count" of 3, not three records.
    ++counts_[Key(category, action, index)];
}

void StatsManager::recordInt(const std::string& category, const std::string& action, const unsigned& index,
                             const int& value) {
    if (Framework::moveToLogicThread(callbacks_, this, &StatsManager::recordInt, category, action, index, value)) {
        return;
    }
    Framework::assertOnLogicThread();
    Json::Value record = withKey(category, action, index);
    // The member's name tells the reader of the record the type of the value, so each typed method
    // uses a different one.
    record["int"] = Json::Value(static_cast<Json::Int>(value));
    recordJson(record);
}

void StatsManager::recordUInt64(const std::string& category, const std::string& action, const unsigned& index,
                                const unsigned long long& value) {
    if (Framework::moveToLogicThread(callbacks_, this, &StatsManager::recordUInt64, category, action, index, value)) {
        return;
    }
    Framework::assertOnLogicThread();
    Json::Value record = withKey(category, action, index);
    // The cast selects the 64-bit constructor of Json::Value, so that large values keep all their
    // digits.
    record["uint64"] = Json::Value(static_cast<Json::UInt64>(value));
    recordJson(record);
}

void StatsManager::recordBool(const std::string& category, const std::string& action, const unsigned& index,
                              const bool& value) {
    if (Framework::moveToLogicThread(callbacks_, this, &StatsManager::recordBool, category, action, index, value)) {
        return;
    }
    Framework::assertOnLogicThread();
    Json::Value record = withKey(category, action, index);
    record["bool"] = Json::Value(value);
    recordJson(record);
}

void StatsManager::recordTimestamp(const std::string& category, const std::string& action, const unsigned& index,
                                   const unsigned long long& value) {
    if (Framework::moveToLogicThread(callbacks_, this, &StatsManager::recordTimestamp, category, action, index,
                                     value)) {
        return;
    }
    Framework::assertOnLogicThread();
    Json::Value record = withKey(category, action, index);
    record["timestamp"] = Json::Value(static_cast<Json::UInt64>(value));
    recordJson(record);
}

void StatsManager::recordString(const std::string& category, const std::string& action, const unsigned& index,
                                const std::string& value, const unsigned& timestamp) {
    if (Framework::moveToLogicThread(callbacks_, this, &StatsManager::recordString, category, action, index, value,
                                     timestamp)) {
        return;
    }
    Framework::assertOnLogicThread();
    Json::Value record = withKey(category, action, index);
    record["string"] = value;
    if (timestamp != 0) record["timestamp"] = Json::Value(static_cast<Json::UInt>(timestamp));
    recordJson(record);
}

void StatsManager::recordActionStartTimestamp(const std::string& category, const std::string& action,
                                              const unsigned& index, const unsigned long long& timestamp) {
    if (Framework::moveToLogicThread(callbacks_, this, &StatsManager::recordActionStartTimestamp, category, action,
                                     index, timestamp)) {
        return;
    }
    Framework::assertOnLogicThread();
    Logger::LogA(0, kTag, "recording_action_start_timestampt|cat=%s, act=%s, ind=%u, ts=%llu", category.c_str(),
                 action.c_str(), index, timestamp);
    std::lock_guard<std::mutex> lock(timingMutex_);
    const Key key(category, action, index);
    auto open = openStarts_.find(key);
    // The first start is only remembered; an interval arises when an end or another start arrives
    // for the same key.
    if (open == openStarts_.end()) {
        openStarts_.emplace(key, timestamp);
        return;
    }
    // A second start without an end between closes the first at the second.
    Logger::LogA(0, kTag, "no_end_timestampt|cat=%s, act=%s, ind=%u, ts=%u", category.c_str(), action.c_str(), index,
                 static_cast<unsigned>(timestamp));
    appendBounded(intervals_, Interval{key, open->second, timestamp}, kMaxRecords, kDropIntervals);
    // The second start stays open in its turn. Starts at 100 and 130 followed by an end at 150
    // give the intervals 100 to 130 and 130 to 150, with nothing left open.
    open->second = timestamp;
}

void StatsManager::recordActionEndTimestamp(const std::string& category, const std::string& action,
                                            const unsigned& index, const unsigned long long& timestamp) {
    if (Framework::moveToLogicThread(callbacks_, this, &StatsManager::recordActionEndTimestamp, category, action,
                                     index, timestamp)) {
        return;
    }
    Framework::assertOnLogicThread();
    Logger::LogA(0, kTag, "recording_action_end_timestampt|cat=%s, act=%s, ind=%u, ts=%llu", category.c_str(),
                 action.c_str(), index, timestamp);
    std::lock_guard<std::mutex> lock(timingMutex_);
    const Key key(category, action, index);
    auto open = openStarts_.find(key);
    // An end without an open start is kept by itself and later goes out as a record with only an
    // "end". This also happens when collectStats has already taken the start.
    if (open == openStarts_.end()) {
        appendBounded(loneEnds_, LoneEnd{key, timestamp}, kMaxRecords, kDropLoneEnds);
        return;
    }
    appendBounded(intervals_, Interval{key, open->second, timestamp}, kMaxRecords, kDropIntervals);
    // Erased so that the next start for this key opens a new interval instead of closing one that
    // has already ended.
    openStarts_.erase(open);
}

void StatsManager::recordStatsInfo(boost::shared_ptr<Data::ZefStatsInfo> info) {
    if (Framework::moveToLogicThread(callbacks_, this, &StatsManager::recordStatsInfo, info)) return;
    Framework::assertOnLogicThread();
    if (!info) {
        Logger::LogA(2, kTag, "recording_stats_info_empty");
        return;
    }
    // The text is built before the lock is taken, so that no other object is called while
    // textMutex_ is held.
    std::string text = info->toJson();
    std::lock_guard<std::mutex> lock(textMutex_);
    appendBounded(readyTexts_, std::move(text), kMaxTexts, kDropTexts);
}

void StatsManager::restoreUnsentStats(const std::string& text) {
    // The copy or the append can run out of memory, and the interface forbids throwing, so any
    // exception ends in a log line. With the store full, the oldest returned text makes room and
    // is counted as dropped.
    try {
        std::lock_guard<std::mutex> lock(textMutex_);
        appendBounded(returnedTexts_, text, kMaxTexts, kDropReturned);
    } catch (...) {
        Logger::LogA(3, kTag, "restore_unsent_stats_exc");
    }
}

// --- Collection and the unsent store -----------------------------------------------------------

std::vector<Json::Value> StatsManager::readStoredRecords(Config::IZefConfig& config, bool* holdsText) {
    std::vector<Json::Value> records;
    std::string text;
    // Both callers hold listMutex_ around this. An empty value counts as nothing stored, because
    // collectStats clears the value by writing an empty string.
    const bool found = config.getString(Config::Ids::kUnsentStats, text) && !text.empty();
    // Set before parsing, so it is true for a text that cannot be read as well. This lets
    // collectStats clear such a text instead of meeting it again each time.
    if (holdsText) *holdsText = found;
    if (!found) return records;
    Json::Value root;
    if (!ZefData::parseJsonText(text, root)) {
        Logger::LogA(2, kTag, "db_unsent_stats_bad|len=%u", static_cast<unsigned>(text.size()));
        return records;
    }
    // Used only for the log: an object reports its number of members here, yet gives no records
    // below.
    const int count = (root.isArray() || root.isObject()) ? static_cast<int>(root.size()) : 0;
    Logger::LogA(1, kTag, "db_unsent_stats|count=%d", count);
    if (root.isArray()) {
        records.reserve(root.size());
        for (Json::ArrayIndex i = 0; i < root.size(); ++i) records.push_back(root[i]);
    }
    return records;
}

bool StatsManager::recordsOfText(const std::string& text, std::vector<Json::Value>& records) {
    Json::Value root;
    if (!ZefData::parseJsonText(text, root)) return false;
    // A returned text may be a single object, such as one that recordStatsInfo put in, or an array
    // packed by collectStats. The object counts as one record, an array adds each of its elements,
    // and for anything else the list stays as it was.
    if (root.isObject()) {
        records.push_back(root);
        return true;
    }
    if (!root.isArray()) return false;
    for (Json::ArrayIndex i = 0; i < root.size(); ++i) records.push_back(root[i]);
    return true;
}

bool StatsManager::collectStats(std::vector<std::string>& texts) {
    // Tested before any store is touched, so that records stay where they are until they can be
    // sent.
    if (!ready_.load()) {
        Logger::LogA(2, kTag, "connection_not_ready");
        return false;
    }
    reportDropped();

    std::vector<Json::Value> records;
    {
        // Each group is emptied under its own lock, and no two of these locks are held together,
        // here or in storeUnsentStatsToDB. There is therefore no lock order to keep, and a
        // recorder waits only for its own group.
        std::lock_guard<std::mutex> lock(countMutex_);
        for (const auto& entry : counts_) {
            Json::Value record = withKey(std::get<0>(entry.first), std::get<1>(entry.first), std::get<2>(entry.first));
            record["count"] = Json::Value(static_cast<Json::UInt>(entry.second));
            records.push_back(std::move(record));
        }
        counts_.clear();
    }
    {
        std::lock_guard<std::mutex> lock(timingMutex_);
        for (const LoneEnd& end : loneEnds_) {
            Json::Value record = withKey(std::get<0>(end.key), std::get<1>(end.key), std::get<2>(end.key));
            record["end"] = Json::Value(static_cast<Json::UInt64>(end.end));
            records.push_back(std::move(record));
        }
        for (const Interval& interval : intervals_) {
            Json::Value record =
                withKey(std::get<0>(interval.key), std::get<1>(interval.key), std::get<2>(interval.key));
            record["start"] = Json::Value(static_cast<Json::UInt64>(interval.start));
            record["end"] = Json::Value(static_cast<Json::UInt64>(interval.end));
            records.push_back(std::move(record));
        }
        // Actions still running go out with only a "start" and are forgotten. If one started at
        // 100 is collected now and ends at 150, the next collection carries a separate record with
        // only the "end" of 150.
        for (const auto& open : openStarts_) {
            Json::Value record = withKey(std::get<0>(open.first), std::get<1>(open.first), std::get<2>(open.first));
            record["start"] = Json::Value(static_cast<Json::UInt64>(open.second));
            records.push_back(std::move(record));
        }
        loneEnds_.clear();
        intervals_.clear();
        openStarts_.clear();
    }
    {
        const std::shared_ptr<Config::IZefConfig> config = getConfig();
        // Held from reading the stored value until it is cleared. Otherwise storeUnsentStatsToDB
        // could write new records in between, and the clearing would wipe them out unread.
        std::lock_guard<std::mutex> lock(listMutex_);
        for (Json::Value& record : pending_) records.push_back(std::move(record));
        pending_.clear();
        for (Json::Value& record : unsent_) records.push_back(std::move(record));
        unsent_.clear();
        // Only the stored records need the configuration; those already taken from memory are
        // handed out without it.
        if (!config) {
            ZEF_VERIFY("Failed to get config");
        } else {
            bool holdsText = false;
            std::vector<Json::Value> stored = readStoredRecords(*config, &holdsText);
            // The stored records are handed out only once the store no longer holds them, so a
            // record never comes out twice. A text that holds no array is cleared all the same.
            if (holdsText) {
                if (config->setString(Config::Ids::kUnsentStats, std::string())) {
                    for (Json::Value& record : stored) records.push_back(std::move(record));
                } else {
                    // The records just read are not handed out in this case; they are left to the
                    // store for a later collection.
                    Logger::LogA(3, kTag, "clear_unsent_stats_failed|count=%u", static_cast<unsigned>(stored.size()));
                }
            }
        }
    }

    texts.clear();
    {
        std::lock_guard<std::mutex> lock(textMutex_);
        texts.insert(texts.end(), returnedTexts_.begin(), returnedTexts_.end());
        texts.insert(texts.end(), readyTexts_.begin(), readyTexts_.end());
        returnedTexts_.clear();
        readyTexts_.clear();
    }
    // By now texts has been emptied, so a false from here leaves the caller with an empty list,
    // unlike the early return above.
    if (records.empty() && texts.empty()) return false;

    Json::Value batch(Json::arrayValue);
    for (Json::Value& record : records) {
        batch.append(std::move(record));
        // With a batch size of 50, 120 records give two arrays of 50 and, after the loop, one of
        // 20.
        if (batch.size() == kBatchSize) {
            texts.push_back(ZefData::jsonLine(batch));
            batch = Json::Value(Json::arrayValue);
        }
    }
    // A record count that is an exact multiple of the batch size leaves an empty array here, which
    // must not become a text of its own.
    if (batch.size() != 0) texts.push_back(ZefData::jsonLine(batch));
    return true;
}

bool StatsManager::storeUnsentStatsToDB() {
    try {
        // Texts handed back and not handed out again join the unsent records.
        std::deque<std::string> returned;
        {
            std::lock_guard<std::mutex> lock(textMutex_);
            // Swapped out so that the parsing below happens without the lock and
            // restoreUnsentStats need not wait for it.
            returned.swap(returnedTexts_);
        }
        std::vector<Json::Value> fromTexts;
        size_t unreadable = 0;
        for (const std::string& text : returned) {
            // Counts texts, not records: how many records an unreadable text carried cannot be
            // told.
            if (!recordsOfText(text, fromTexts)) ++unreadable;
        }
        noteDropped(kDropReturned, unreadable);

        const std::shared_ptr<Config::IZefConfig> config = getConfig();
        const std::shared_ptr<Database::IDatabaseManager> database = getDatabaseManager();
        bool result = true;
        bool wrote = false;
        unsigned count = 0;
        {
            // The same lock as in collectStats, held over reading, merging and writing, so that a
            // collection cannot hand out stored records that are then written back.
            std::lock_guard<std::mutex> lock(listMutex_);
            // The usual cap applies here too, so returned records can push the oldest unsent ones
            // out.
            for (Json::Value& record : fromTexts) appendBounded(unsent_, std::move(record), kMaxRecords, kDropUnsent);
            if (!config) {
                ZEF_VERIFY("Failed to get config");
                result = false;
            } else {
                // The store keeps its value until the merged array has replaced it, and the
                // records held here go only once it has: a failed write loses nothing.
                std::vector<Json::Value> stored = readStoredRecords(*config, nullptr);
                const size_t held = unsent_.size() + stored.size();
                Logger::LogA(1, kTag, "store_unsent_stats|num=%u", static_cast<unsigned>(held));
                // With nothing to keep there is no write and no result line, and the method
                // returns true.
                if (held != 0) {
                    Json::Value array(Json::arrayValue);
                    // Copied, not moved, because unsent_ must still be whole if the write fails.
                    // The stored records are only this method's own copies and can be moved.
                    for (const Json::Value& record : unsent_) array.append(record);
                    for (Json::Value& record : stored) array.append(std::move(record));
                    // The oldest are last: those stored before, and of them the earliest.
                    if (array.size() > kMaxStoredRecords) {
                        // With a limit of 100, 30 unsent and 80 stored records make 110, and the
                        // last 10 of the stored ones are cut.
                        noteDropped(kDropStored, array.size() - kMaxStoredRecords);
                        array.resize(static_cast<Json::ArrayIndex>(kMaxStoredRecords));
                    }
                    count = array.size();
                    result = config->setString(Config::Ids::kUnsentStats, ZefData::jsonLine(array));
                    // Without a database object the value is still set and the result stays true;
                    // only the flush is left out.
                    if (result && database) database->flush();
                    if (result) unsent_.clear();
                    wrote = true;
                }
            }
        }
        if (wrote) Logger::LogA(1, kTag, "store_unsent_stats|count=%u, res=%d", count, result ? 1 : 0);
        reportDropped();
        return result;
    } catch (...) {
        Logger::LogA(3, kTag, "store_unsent_stats_exc");
        return false;
    }
}

// --- Sending ----------------------------------------------------------------------------------

void StatsManager::sendStats() {
    // The conditions are all tested before collectStats, because collecting empties the stores: a
    // send that cannot happen must not take anything out.
    const std::shared_ptr<Framework::IZefPlatform> platform = getPlatform();
    // Without the platform nothing says the client is online.
    if (!platform || (!quitting_.load() && !isOnline(platform->getConnectionState()))) {
        Logger::LogA(2, kTag, "send_stats_failed|err=not_online_or_silient");
        return;
    }
    if (platform->getRunMode() & Framework::kRunModeDisconnected) {
        Logger::LogA(2, kTag, "send_stats_failed|err=disconnected");
        return;
    }
    const std::shared_ptr<Net::IZefNetworkManager> network = getNetworkManager();
    if (!network) {
        Logger::LogA(2, kTag, "send_stats_failed|err=invalid_netmgr");
        return;
    }
    std::vector<std::string> texts;
    // False also covers a manager that is not ready; its records then stay in their stores.
    if (!collectStats(texts)) return;
    unsigned sent = 0;
    for (const std::string& text : texts) {
        // An empty text is neither sent nor given back, so it disappears here.
        if (text.empty()) continue;
        auto request = boost::make_shared<ZefData::ClientDataReportRequest>();
        request->set_stats_record(text);
        // True is taken as final: no reply is awaited, so a text accepted here is not restored
        // later. Each text is judged by itself, and one refusal does not stop the rest.
        if (network->sendRequestAltNoReply(ZefData::Cmd::kClientDataReport, request)) {
            ++sent;
        } else {
            // Refused before it went anywhere: kept for the next collection.
            restoreUnsentStats(text);
        }
    }
    Logger::LogA(1, kTag, "stats_sent|num=%u", sent);
}

// --- Hooks ------------------------------------------------------------------------------------

void StatsManager::onTcpConnectionKeyUpdated() {
    Logger::LogA(1, kTag, "connection_ready");
    // Only opens the way for collecting. Sending is started by a change of run mode or application
    // state, by quitting, or by another caller.
    ready_.store(true);
}

void StatsManager::onAboutToQuit() {
    Logger::LogA(1, kTag, "about_to_quit");
    // Must be set before sendStats, which otherwise applies its online test and may give up during
    // shutdown.
    quitting_.store(true);
    sendStats();
}

void StatsManager::onRunModeChanged(uint32_t oldMode, uint32_t newMode) {
    const bool wasDisconnected = (oldMode & Framework::kRunModeDisconnected) != 0;
    const bool isDisconnected = (newMode & Framework::kRunModeDisconnected) != 0;
    if (isDisconnected) {
        Logger::LogA(2, kTag, "runmode_disconnected");
        // Stays false until the next connection signal, so records gather in memory while
        // disconnected.
        ready_.store(false);
    }
    // Sends only on the step out of the disconnected mode, not on changes of other mode bits.
    // collectStats still needs ready_, so something goes out only if the connection signal has
    // come by then.
    if (wasDisconnected && !isDisconnected) sendStats();
}

void StatsManager::onAppStateChanged(Zef::AppState oldState, Zef::AppState newState) {
    const auto online = [](Zef::AppState state) {
        return state == Zef::kAppStateSigningIn || state == Zef::kAppStateRunning;
    };
    // Sends on coming online from outside: the step from signing in to running stays within the
    // online states and does not send again. Exiting tries a last send whatever the old state was,
    // subject to the tests in sendStats.
    if ((online(newState) && !online(oldState)) || newState == Zef::kAppStateExiting) sendStats();
}

}  // namespace ZefCore
