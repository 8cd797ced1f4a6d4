#pragma once

#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "Manager/account/IModuleSwitchManager.h"
#include "Manager/account/ModuleSwitchRule.h"
#include "host/framework/NamedSigslot.h"
#include "runtime/task/CallbackHolder.h"

namespace ZefCore {

class XmlElement;

// One module of the rule file: the action when no rule applies and its rules in file order.
struct ModuleSwitchInfo {
    std::string name;
    std::string defaultAction;
    std::vector<ModuleSwitchRule> rules;
};

struct ModuleSwitchResource {
    std::unordered_map<std::string, ModuleSwitchInfo> modules;
};

// Answers whether the servers allow a client module, from the rules of data file 117. The rules
// are read at construction and again on the logic thread whenever "FileDownloaded" reports a
// new rule file. A module's answer is fixed at its first evaluation against a loaded, non-empty
// rule set and kept for the rest of the process, by every instance; the cache and the lock that
// guards it and the rule sets are process-wide. Registry object, deleted through its interface.
class ModuleSwitchManager : public IModuleSwitchManager {
public:
    ModuleSwitchManager();
    ~ModuleSwitchManager() override;
    ModuleSwitchManager(const ModuleSwitchManager&) = delete;
    ModuleSwitchManager& operator=(const ModuleSwitchManager&) = delete;

    bool isModuleEnabled(const std::string& module) override;

    // Reads data file 117 and replaces the rule set with what it holds. An absent or empty file
    // (or no configuration store) keeps the rule set in use; one that does not load leaves an
    // empty rule set.
    void loadModuleSwitchResource();
    // The "FileDownloaded" handler: moves to the logic thread, where file 117 is read again.
    void onDataFileDownloaded(unsigned int fileId, unsigned int unused);

    // Fills `resource` from the file's bytes (the manager calls it with the process-wide lock
    // held).
    static void decodeDataFile(const std::string& bytes, const std::string& rootName, ModuleSwitchResource& resource);

private:
    // The logic thread's half of onDataFileDownloaded.
    void reloadDownloadedFile(unsigned int fileId);
    static void readModules(const XmlElement& root, ModuleSwitchResource& resource);

    std::shared_ptr<ModuleSwitchResource> resource_;  // guarded by the process-wide lock
    nsNamedSigslot::ObjectContainer<nsNamedSigslot::ObjectBase> signals_;
    Framework::CallbackHolder callbacks_;
};

}  // namespace ZefCore
