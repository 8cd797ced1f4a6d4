/*
 * Loads theme records from an XML data file and keeps those that may be shown in the configured
 * region. init runs the two steps in order: loadXmlDataFile parses the elements and appends them
 * to records_, then filterThemeByRegion erases the ones whose region list does not fit. Only a
 * failed load makes init return false; when the region cannot be determined, the records stay
 * unfiltered.
 */
#include "Manager/media/XmlThemeResource.h"

#include <algorithm>

#include "host/basekit/Logger.h"
#include "host/basekit/StringUtil.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "runtime/ObjectGetters.h"
#include "runtime/xml/XmlDataFile.h"

namespace ZefCore {

namespace {

const char* const kTag = "ZefTheme";

// Whether one of the ","-separated pieces of `regions` is `region`, byte for byte. Empty
// pieces count as pieces and nothing is trimmed, so "SG, MY" does not name "MY".
bool regionListed(const std::string& regions, const std::string& region) {
    // For "SG,MY" and "MY", the first pass compares characters 0 to 2, "SG", and moves start to 3;
    // the second finds no comma and compares the rest, "MY". After a trailing comma start equals
    // the size, which compare still accepts as an empty piece.
    size_t start = 0;
    while (true) {
        const size_t comma = regions.find(',', start);
        const size_t end = comma == std::string::npos ? regions.size() : comma;
        if (regions.compare(start, end - start, region) == 0) return true;
        if (comma == std::string::npos) return false;
        start = comma + 1;
    }
}

}  // namespace

bool XmlThemeResource::init(const std::string& data) {
    if (!loadXmlDataFile(data, "datafile")) {
        ZEF_VERIFY("Failed to read theme data file");
        return false;
    }
    filterThemeByRegion();
    return true;
}

bool XmlThemeResource::loadXmlDataFile(const std::string& data, const std::string& rootName) {
    std::vector<ThemeRecord> records;
    // The ZefCore:: prefix selects the free function; the bare name would find this method.
    // Records gather in a local vector, so a failed load adds nothing to records_.
    const bool loaded = ZefCore::loadXmlDataFile(data, rootName, [&records](const XmlElement& root) {
        size_t position = 0;
        root.child("theme").forEach([&records, &position](const XmlElement& element) {
            ++position;
            ThemeRecord record;
            std::string id;
            if (!element.childId().hasAttribute()) {
                Logger::LogA(2, kTag, "skip_theme_without_id|position=%zu", position);
                // This return leaves only the lambda for this element, and the loop goes on with
                // the next theme. position has already been raised, so logged positions count
                // skipped elements too.
                return;
            }
            element.childId().attributeValue(id);
            if (!ZefUtils::ParseInt32(id, record.id)) {
                Logger::LogA(2, kTag, "skip_theme_invalid_id|id=%s", id.c_str());
                return;
            }
            element.child("name").attributeValue(record.name);
            element.child("regions").attributeValue(record.regions);
            records.push_back(std::move(record));
        });
    });
    if (!loaded) return false;
    records_.insert(records_.end(), records.begin(), records.end());
    return true;
}

void XmlThemeResource::filterThemeByRegion() {
    std::shared_ptr<Config::IZefConfig> config = getConfig();
    if (!config) {
        ZEF_VERIFY("Failed to get config");
        return;
    }
    std::string region;
    if (!config->getString(Config::Ids::kRealRegion, region)) {
        Logger::LogA(3, kTag, "init_from_resource_get_real_rg_failed");
        return;
    }
    records_.erase(std::remove_if(records_.begin(), records_.end(),
                                  [&region](const ThemeRecord& r) {
                                      // The empty test is needed because regionListed sees an
                                      // empty list as one empty piece, which would not match a
                                      // region such as "SG".
                                      return !r.regions.empty() && !regionListed(r.regions, region);
                                  }),
                   records_.end());
}

}  // namespace ZefCore
