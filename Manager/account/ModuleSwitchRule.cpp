/*
 * Evaluates a rule's conditions against the current state of the client: each known id leads to
 * one static test, which reads the configuration store or asks for a running process. The three
 * store tests share one substring check. No result is kept here, so a later call sees later
 * settings.
 */
#include "Manager/account/ModuleSwitchRule.h"

#include <cstdint>
#include <memory>

#include "host/basekit/Logger.h"
#include "host/basekit/ProcessHelper.h"
#include "host/basekit/StringUtil.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "runtime/ObjectGetters.h"

namespace ZefCore {

namespace {

// True when the stored string `id` is not empty and occurs within `value`.
bool storedTextWithin(const std::shared_ptr<Config::IZefConfig>& config, uint32_t id, const std::string& value) {
    std::string stored;
    // The empty check matters because find("") returns 0, so an empty region would match every
    // value. With "SG" stored, the value "MY,SG" gives position 3 and holds; "my,sg" does not, as
    // case counts.
    if (!config->getString(id, stored) || stored.empty()) return false;
    return value.find(stored) != std::string::npos;
}

}  // namespace

// Conditions are alternatives: with real_region failing and curr_lang holding, the rule matches,
// and a process_running condition after them is not tested.
bool ModuleSwitchRule::match() const {
    for (const ModuleSwitchCondition& condition : conditions) {
        bool holds = false;
        if (condition.id == "real_region") {
            holds = testRealRegion(condition.value);
        } else if (condition.id == "select_region") {
            holds = testSelectRegion(condition.value);
        } else if (condition.id == "curr_lang") {
            holds = testCurrLang(condition.value);
        } else if (condition.id == "process_running") {
            holds = testProcessRunning(condition.value);
        }
        if (holds) return true;
    }
    return false;
}

bool ModuleSwitchRule::testRealRegion(const std::string& value) {
    const std::shared_ptr<Config::IZefConfig> config = getConfig();
    if (!config) {
        ZEF_VERIFY("Failed to get config");
        return false;
    }
    return storedTextWithin(config, Config::Ids::kRealRegion, value);
}

bool ModuleSwitchRule::testSelectRegion(const std::string& value) {
    const std::shared_ptr<Config::IZefConfig> config = getConfig();
    if (!config) {
        ZEF_VERIFY("Failed to get config");
        return false;
    }
    return storedTextWithin(config, Config::Ids::kSelectedRegion, value);
}

bool ModuleSwitchRule::testCurrLang(const std::string& value) {
    const std::shared_ptr<Config::IZefConfig> config = getConfig();
    if (!config) {
        ZEF_VERIFY("Failed to get config");
        return false;
    }
    return storedTextWithin(config, Config::Ids::kLanguage, value);
}

bool ModuleSwitchRule::testProcessRunning(const std::string& value) {
    // The wide string is a temporary that lives until the full expression ends, so its pointer
    // stays valid during the call.
    return ProcessHelper::checkProcessRunning(ZefUtils::Utf8ToWide(value).c_str());
}

}  // namespace ZefCore
