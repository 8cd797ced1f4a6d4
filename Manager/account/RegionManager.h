#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "Manager/account/IRegionManager.h"

namespace ZefCore {

class XmlElement;

// One region as the list file gives it; `main` holds the rank of a main region and is empty for
// the others.
struct RegionEntry {
    std::string code;
    std::string main;
};

struct RegionResource {
    std::unordered_map<std::string, RegionEntry> regions;
};

// The region list of data file 106, read once, on the first call of any operation; a newer file
// takes effect when the manager is made anew. Registry object, deleted through its interface.
class RegionManager : public IRegionManager {
public:
    RegionManager();
    ~RegionManager() override;
    RegionManager(const RegionManager&) = delete;
    RegionManager& operator=(const RegionManager&) = delete;

    void getRegionList(std::vector<std::string>& out) override;
    void getMainRegionList(std::vector<std::string>& out) override;
    void getOtherRegionList(std::vector<std::string>& out) override;
    bool isMainRegion(const std::string& code) override;
    bool isValidRegion(const std::string& code) override;

private:
    // Both with mutex_ held.
    void init();
    void loadRegionResource(const std::string& bytes, const std::string& rootName);

    std::mutex mutex_;
    std::shared_ptr<RegionResource> resource_;
};

}  // namespace ZefCore
