#pragma once

#include <string>
#include <vector>

namespace ZefCore {

// The regions the client offers: a few main regions in a fixed rank, then all others by display
// name. Codes compare byte for byte. Callable from any thread; each call takes only the
// manager's own lock and calls nothing back.
class IRegionManager {
public:
    virtual ~IRegionManager() = default;

    // Appends the code of every known region, in no defined order.
    virtual void getRegionList(std::vector<std::string>& out) = 0;
    // Appends the main regions' codes, lowest rank first.
    virtual void getMainRegionList(std::vector<std::string>& out) = 0;
    // Appends the other regions' codes, by display name.
    virtual void getOtherRegionList(std::vector<std::string>& out) = 0;
    virtual bool isMainRegion(const std::string& code) = 0;
    // True for "ZZ" whatever the list holds, otherwise when the code is in the list.
    virtual bool isValidRegion(const std::string& code) = 0;
};

}  // namespace ZefCore
