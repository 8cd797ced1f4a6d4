/*
 * Decides whether a named client module is enabled by testing its rules in file order, and
 * remembers the first answer for the whole process. The constructor loads the rules and then
 * connects to the download signal; news of a rule file goes from the signal to the logic thread
 * and from there into a fresh rule set. Queries and reloads share one process-wide lock. A reload
 * leaves remembered answers alone, so new rules reach only modules that have none yet.
 */
#include "Manager/account/ModuleSwitchManager.h"

#include <functional>
#include <map>
#include <mutex>

#include "host/basekit/Logger.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "host/framework/SignalManager2.h"
#include "runtime/ObjectGetters.h"
#include "runtime/signal/NamedSignals.h"
#include "runtime/task/TrackedTask.h"
#include "runtime/xml/XmlDataFile.h"

namespace ZefCore {

namespace {

const char* const kTag = "ModuleSwitcher";
const char* const kRootName = "datafile";
// Compared exactly, case included: any other action text, the empty one too, enables the module.
const char* const kBlock = "block";

// Shared by every instance for the life of the process: the answers given so far, and the lock
// over them and over every instance's rule set.
std::mutex& processMutex() {
    static std::mutex mutex;
    return mutex;
}

std::map<std::string, bool>& decisionCache() {
    static std::map<std::string, bool> cache;
    return cache;
}

}  // namespace

ModuleSwitchManager::ModuleSwitchManager() {
    loadModuleSwitchResource();
    signals_.add(SingletonT<Framework::SignalManager2>::getInstance()->connect<void(unsigned int, unsigned int)>(
        NamedSignals::kFileDownloaded,
        [this](unsigned int fileId, unsigned int second) { onDataFileDownloaded(fileId, second); },
        "ModuleSwitchManager::onDataFileDownloaded"));
}

ModuleSwitchManager::~ModuleSwitchManager() {
    // Disconnecting first stops new signals from queueing work; cancelling then drops what is
    // already queued, which would otherwise run on a destroyed object.
    signals_.release();
    callbacks_.cancelAll();
}

bool ModuleSwitchManager::isModuleEnabled(const std::string& module) {
    // Held through rule.match() as well, so nothing a condition calls may come back into this
    // class: std::mutex cannot be locked twice by one thread.
    std::lock_guard<std::mutex> lock(processMutex());
    std::map<std::string, bool>& cache = decisionCache();
    const auto cached = cache.find(module);
    if (cached != cache.end()) return cached->second;
    // Without rules nothing is fixed yet: a rule file that arrives later still decides.
    if (!resource_ || resource_->modules.empty()) return true;

    // A module that the loaded rules do not list is enabled, and that answer is cached too. For a
    // listed one with default "block" and a curr_lang rule whose action is "allow", enabled starts
    // false; a matching language makes it true and ends the loop, otherwise false stays.
    bool enabled = true;
    const auto it = resource_->modules.find(module);
    if (it != resource_->modules.end()) {
        const ModuleSwitchInfo& info = it->second;
        enabled = info.defaultAction != kBlock;
        for (const ModuleSwitchRule& rule : info.rules) {
            if (rule.match()) {
                enabled = rule.action != kBlock;
                break;
            }
        }
    }
    cache.emplace(module, enabled);
    Logger::LogA(1, kTag, "module_switch|name=%s, enabled=%d", module.c_str(), enabled ? 1 : 0);
    return enabled;
}

void ModuleSwitchManager::loadModuleSwitchResource() {
    const std::shared_ptr<Config::IZefConfig> config = getConfig();
    if (!config) {
        ZEF_VERIFY("Failed to get config");
        return;
    }
    const std::string bytes = config->getDataFile(Config::Ids::kModuleSwitchRulesFile);
    if (bytes.empty()) return;

    std::lock_guard<std::mutex> lock(processMutex());
    resource_ = std::make_shared<ModuleSwitchResource>();
    decodeDataFile(bytes, kRootName, *resource_);
}

void ModuleSwitchManager::onDataFileDownloaded(unsigned int fileId, unsigned int unused) {
    // True means the call was passed on to the logic thread, where this method runs again with the
    // same arguments and falls through to the reload.
    if (Framework::moveToLogicThread(callbacks_, this, &ModuleSwitchManager::onDataFileDownloaded, fileId, unused)) {
        return;
    }
    reloadDownloadedFile(fileId);
}

void ModuleSwitchManager::reloadDownloadedFile(unsigned int fileId) {
    if (fileId == Config::Ids::kModuleSwitchRulesFile) loadModuleSwitchResource();
}

void ModuleSwitchManager::decodeDataFile(const std::string& bytes, const std::string& rootName,
                                         ModuleSwitchResource& resource) {
    loadXmlDataFile(bytes, rootName, [&resource](const XmlElement& root) { readModules(root, resource); });
}

void ModuleSwitchManager::readModules(const XmlElement& root, ModuleSwitchResource& resource) {
    root.child("module").forEach([&resource](const XmlElement& moduleElement) {
        ModuleSwitchInfo info;
        moduleElement.child("name").attributeValue(info.name);
        moduleElement.child("default_action").attributeValue(info.defaultAction);
        moduleElement.child("rule").forEach([&info](const XmlElement& ruleElement) {
            ModuleSwitchRule rule;
            ruleElement.child("action").attributeValue(rule.action);
            ruleElement.child("condition").forEach([&rule](const XmlElement& conditionElement) {
                ModuleSwitchCondition condition;
                conditionElement.child("id").attributeValue(condition.id);
                conditionElement.child("value").attributeValue(condition.value);
                rule.conditions.push_back(std::move(condition));
            });
            info.rules.push_back(std::move(rule));
        });
        // A name that appears twice keeps only its last element, rules included; nothing is
        // merged.
        const std::string key = info.name;
        resource.modules[key] = std::move(info);
    });
}

}  // namespace ZefCore
