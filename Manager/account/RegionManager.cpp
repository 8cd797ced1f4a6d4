#include "Manager/account/RegionManager.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <utility>

#include "host/basekit/Logger.h"
#include "host/basekit/StringUtil.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "host/uibase/TextHelper.h"
#include "runtime/ObjectGetters.h"
#include "runtime/xml/XmlDataFile.h"

namespace ZefCore {

namespace {

const char* const kTag = "ZefSetting";
const char* const kRootName = "regionlist";

// The rank a main region's text spells: a decimal integer with an optional sign that fits 32
// bits, nothing else. False for any other text.
bool parseRank(const std::string& text, int32_t& rank) { return ZefUtils::ParseInt32(text, rank); }

}  // namespace

RegionManager::RegionManager() = default;

RegionManager::~RegionManager() = default;

void RegionManager::init() {
    if (resource_) return;
    // From here on the list counts as loaded, whatever the steps below find.
    resource_ = std::make_shared<RegionResource>();
    const std::shared_ptr<Config::IZefConfig> config = getConfig();
    if (!config) {
        ZEF_VERIFY("Failed to get config");
        return;
    }
    const std::string bytes = config->getDataFile(Config::Ids::kRegionListFile);
    if (bytes.empty()) return;
    loadRegionResource(bytes, kRootName);
}

void RegionManager::loadRegionResource(const std::string& bytes, const std::string& rootName) {
    RegionResource& resource = *resource_;
    loadXmlDataFile(bytes, rootName, [&resource](const XmlElement& root) {
        root.child("region").forEach([&resource](const XmlElement& element) {
            RegionEntry entry;
            element.child("code").attributeValue(entry.code);
            element.child("main").attributeValue(entry.main);
            resource.regions[entry.code] = entry;
        });
    });
    int32_t rank = 0;
    for (const auto& item : resource.regions) {
        const RegionEntry& entry = item.second;
        if (!entry.main.empty() && !parseRank(entry.main, rank)) {
            Logger::LogA(2, kTag, "region_rank_invalid|code=%s, main=%s", entry.code.c_str(), entry.main.c_str());
        }
    }
}

void RegionManager::getRegionList(std::vector<std::string>& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    init();
    for (const auto& item : resource_->regions) out.push_back(item.first);
}

void RegionManager::getMainRegionList(std::vector<std::string>& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    init();
    // Numbered ranks first, in rank order; a rank that is no 32-bit integer (logged at load)
    // follows them, in code order, rather than being dropped.
    struct Ranked {
        bool numbered;
        int32_t rank;
        const std::string* code;
    };
    std::vector<Ranked> ranked;
    for (const auto& item : resource_->regions) {
        if (item.second.main.empty()) continue;
        Ranked r{false, 0, &item.first};
        r.numbered = parseRank(item.second.main, r.rank);
        ranked.push_back(r);
    }
    std::sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
        if (a.numbered != b.numbered) return a.numbered;
        if (a.numbered && a.rank != b.rank) return a.rank < b.rank;
        return *a.code < *b.code;
    });
    for (const Ranked& r : ranked) out.push_back(*r.code);
}

void RegionManager::getOtherRegionList(std::vector<std::string>& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    init();
    // By display name (std::string orders by unsigned bytes, a prefix first), then by code: two
    // regions that share a display name are both listed, as every code is one region.
    std::vector<std::pair<std::string, const std::string*>> byName;
    for (const auto& item : resource_->regions) {
        if (!item.second.main.empty()) continue;
        byName.emplace_back(TextHelper::getRegionName(item.first), &item.first);
    }
    std::sort(byName.begin(), byName.end(), [](const auto& a, const auto& b) {
        return a.first != b.first ? a.first < b.first : *a.second < *b.second;
    });
    for (const auto& item : byName) out.push_back(*item.second);
}

bool RegionManager::isMainRegion(const std::string& code) {
    std::lock_guard<std::mutex> lock(mutex_);
    init();
    const auto it = resource_->regions.find(code);
    return it != resource_->regions.end() && !it->second.main.empty();
}

bool RegionManager::isValidRegion(const std::string& code) {
    std::lock_guard<std::mutex> lock(mutex_);
    init();
    return code == "ZZ" || resource_->regions.count(code) != 0;
}

}  // namespace ZefCore
