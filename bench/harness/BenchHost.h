#pragma once

#include <memory>
#include <string>

#include "host/setup/HostSetup.h"

namespace Bench {

// The host layer started in a fresh temporary folder, as the benchmarks of managers need it:
// the data folder (configuration store, database) is the folder itself, the module folder an
// empty one inside it, and the network router that managers look up when they are made is
// registered. The folder goes with the object. Throws std::runtime_error when the folder cannot
// be made or the host does not start.
class BenchHost {
public:
    BenchHost();
    ~BenchHost();
    BenchHost(const BenchHost&) = delete;
    BenchHost& operator=(const BenchHost&) = delete;

    ZefHost::HostSetup& host() { return host_; }
    const std::string& folder() const { return folder_; }

private:
    std::string folder_;
    ZefHost::HostSetup host_;
    std::shared_ptr<void> router_;
};

}  // namespace Bench
