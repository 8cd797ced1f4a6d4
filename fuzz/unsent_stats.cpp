// Fuzz target: the statistics records kept in the configuration store (5021) between runs.
// Whatever the stored text, storing and collecting neither throw nor change a record: the
// records of a stored array come out of the store again, and out of the collection, unchanged
// and once each.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <json/value.h>

#include "Manager/updates/StatsManager.h"
#include "fuzz/support/FuzzCheck.h"
#include "fuzz/support/FuzzHost.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "runtime/signal/NamedSignals.h"
#include "schema/JsonText.h"

namespace {

// The records of the texts, in order: an array's elements, an object as one record.
std::vector<Json::Value> recordsOf(const std::vector<std::string>& texts) {
    std::vector<Json::Value> records;
    for (const std::string& text : texts) {
        Json::Value root;
        FUZZ_CHECK(ZefData::parseJsonText(text, root));
        if (root.isObject()) {
            records.push_back(root);
            continue;
        }
        FUZZ_CHECK(root.isArray());
        for (const Json::Value& record : root) records.push_back(record);
    }
    return records;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ZefFuzz::host();
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto config = ZefFuzz::host().config();
    FUZZ_CHECK(config && config->setString(Config::Ids::kUnsentStats, text));

    // What the store holds: an array's elements, the first ones when there are too many.
    std::vector<Json::Value> expected;
    Json::Value root;
    if (!text.empty() && ZefData::parseJsonText(text, root) && root.isArray()) {
        for (const Json::Value& record : root) {
            if (expected.size() == ZefCore::StatsManager::kMaxStoredRecords) break;
            expected.push_back(record);
        }
    }

    ZefCore::StatsManager stats;
    FUZZ_CHECK(stats.storeUnsentStatsToDB());
    std::string stored;
    config->getString(Config::Ids::kUnsentStats, stored);
    if (!expected.empty()) FUZZ_CHECK(recordsOf({stored}) == expected);

    emitNamedSignal<NamedSignals::CheckInstalledDownloaded>();
    std::vector<std::string> texts;
    stats.collectStats(texts);
    FUZZ_CHECK(recordsOf(texts) == expected);
    stored.clear();
    config->getString(Config::Ids::kUnsentStats, stored);
    FUZZ_CHECK(stored.empty());
    return 0;
}
