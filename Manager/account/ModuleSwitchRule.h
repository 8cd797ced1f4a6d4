#pragma once

#include <string>
#include <vector>

namespace ZefCore {

// One condition of a rule: the test named by `id` ("real_region", "select_region", "curr_lang",
// "process_running") with its argument.
struct ModuleSwitchCondition {
    std::string id;
    std::string value;
};

// One rule of a module: it matches when any of its conditions holds, and then its action
// ("block" blocks, anything else allows) decides.
class ModuleSwitchRule {
public:
    std::string action;
    std::vector<ModuleSwitchCondition> conditions;

    // True when a condition holds; the conditions are tested in order and the first that holds
    // ends the test. An unknown id never holds. A rule without conditions does not match.
    bool match() const;

    // True when the configuration store's real region (selected region, display language) is
    // not empty and occurs within `value`; false without a store.
    static bool testRealRegion(const std::string& value);
    static bool testSelectRegion(const std::string& value);
    static bool testCurrLang(const std::string& value);
    // True when a process named `value` (UTF-8) runs.
    static bool testProcessRunning(const std::string& value);
};

}  // namespace ZefCore
