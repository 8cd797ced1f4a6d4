// Fuzz target: the server data files as the managers read them -- the avatar catalogue (103),
// the region list (106), the module switch rules (117), the dampener's process lists (118) and
// the theme list (125). The first byte picks the file, the rest is its bytes (plain XML, or
// enciphered under the fuzzing key). A file that does not load leaves what was held; what loads
// gives consistent answers.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "Manager/account/ModuleSwitchManager.h"
#include "Manager/account/RegionManager.h"
#include "Manager/media/AvatarCatalogue.h"
#include "Manager/media/VoiceEngineManager.h"
#include "Manager/media/XmlThemeResource.h"
#include "fuzz/support/FuzzCheck.h"
#include "fuzz/support/FuzzHost.h"
#include "host/cipherkit/CryptUtil.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "host/datamodel/AvatarCategoryInfo.h"

namespace {

// The key the enciphered seeds were made with. Fuzzing only.
const char kFuzzDataFileKey[] = "fuzz-corpus-key!";
const char kKeptCatalogue[] =
    "<datafile><category txt=\"kept\" id=\"1\"><avatar id=\"9\"/></category></datafile>";

using Categories = std::vector<boost::shared_ptr<Data::AvatarCategoryInfo>>;

bool sameCategories(const Categories& a, const Categories& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
        return x->id == y->id && x->name == y->name && x->avatarIds == y->avatarIds;
    });
}

void avatarCatalogue(const std::string& bytes) {
    ZefFuzz::onLogicThread([&bytes] {
        ZefCore::AvatarCatalogue catalogue;
        FUZZ_CHECK(catalogue.load(kKeptCatalogue));
        Categories before;
        catalogue.getAvatarCategories(before);
        FUZZ_CHECK(before.size() == 1);
        const bool loaded = catalogue.load(bytes);
        Categories after;
        catalogue.getAvatarCategories(after);
        if (!loaded) FUZZ_CHECK(sameCategories(before, after));
        // The same bytes read the same way again.
        ZefCore::AvatarCatalogue again;
        FUZZ_CHECK(again.load(bytes) == loaded);
        Categories second;
        again.getAvatarCategories(second);
        if (loaded) FUZZ_CHECK(sameCategories(after, second));
    });
}

void regionList(const std::string& bytes) {
    const auto config = ZefFuzz::host().config();
    FUZZ_CHECK(config->setDataFile(Config::Ids::kRegionListFile, bytes));
    ZefCore::RegionManager regions;
    std::vector<std::string> all, main, other;
    regions.getRegionList(all);
    regions.getMainRegionList(main);
    regions.getOtherRegionList(other);
    // Every region is a main one or another one, once.
    std::multiset<std::string> parts(main.begin(), main.end());
    parts.insert(other.begin(), other.end());
    FUZZ_CHECK(parts == std::multiset<std::string>(all.begin(), all.end()));
    for (const std::string& code : all) {
        FUZZ_CHECK(regions.isValidRegion(code));
        FUZZ_CHECK(regions.isMainRegion(code) == (std::find(main.begin(), main.end(), code) != main.end()));
    }
}

void moduleSwitchRules(const std::string& bytes) {
    ZefCore::ModuleSwitchResource resource;
    ZefCore::ModuleSwitchManager::decodeDataFile(bytes, "datafile", resource);
    for (const auto& module : resource.modules) {
        FUZZ_CHECK(module.first == module.second.name);
        for (const ZefCore::ModuleSwitchRule& rule : module.second.rules) {
            const bool matched = rule.match();
            FUZZ_CHECK(!matched || !rule.conditions.empty());
            FUZZ_CHECK(rule.match() == matched);
        }
    }
}

void dampenerLists(const std::string& bytes) {
    ZefVoice::AudioDampenerResource resource;
    resource.white.push_back("held.exe");
    const bool loaded = ZefCore::VoiceEngineManager::readDampenerLists(bytes, resource);
    if (!loaded) FUZZ_CHECK(resource.white.empty() && resource.black.empty());
    ZefVoice::AudioDampenerResource again;
    FUZZ_CHECK(ZefCore::VoiceEngineManager::readDampenerLists(bytes, again) == loaded);
    FUZZ_CHECK(resource.white == again.white && resource.black == again.black);
}

void themeList(const std::string& bytes) {
    const auto config = ZefFuzz::host().config();
    std::string region;
    FUZZ_CHECK(config->getString(Config::Ids::kRealRegion, region));
    ZefCore::XmlThemeResource themes;
    const bool loaded = themes.init(bytes);
    if (!loaded) FUZZ_CHECK(themes.records().empty());
    for (const auto& record : themes.records()) {
        // What is left is for every region, or names this one among its pieces.
        if (record.regions.empty()) continue;
        const std::string pieces = "," + record.regions + ",";
        FUZZ_CHECK(pieces.find("," + region + ",") != std::string::npos);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool ready = [] {
        ZefFuzz::host().config()->setString(Config::Ids::kRealRegion, "MY");
        return CryptUtil::setDataFileKey(kFuzzDataFileKey);
    }();
    FUZZ_CHECK(ready);
    ZefFuzz::Input input(data, size);
    const unsigned pick = input.byte() % 5;
    const std::string bytes = input.rest();
    switch (pick) {
        case 0: avatarCatalogue(bytes); break;
        case 1: regionList(bytes); break;
        case 2: moduleSwitchRules(bytes); break;
        case 3: dampenerLists(bytes); break;
        default: themeList(bytes); break;
    }
    return 0;
}
