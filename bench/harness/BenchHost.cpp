/*
 * Starts the host on a unique folder under /tmp, then registers the router; destruction releases
 * them in reverse order.
 */
#include "bench/harness/BenchHost.h"

#include <stdlib.h>

#include <boost/filesystem.hpp>
#include <stdexcept>

#include "host/linkhub/Keys.h"
#include "runtime/load/Registration.h"
#include "runtime/router/NetworkRouterManager.h"

namespace Bench {

BenchHost::BenchHost() {
    // mkdtemp overwrites the X's in place, so this must be a writable array.
    char pattern[] = "/tmp/zefbench-XXXXXX";
    if (!mkdtemp(pattern)) throw std::runtime_error("no temporary folder");
    folder_ = pattern;
    std::string error;
    if (!host_.start(ZefHost::HostOptions(folder_, folder_ + "/modules"), &error)) {
        throw std::runtime_error("host did not start: " + error);
    }
    router_ = ZefCore::registerModuleClass<ZefCore::INetworkRouterManager, ZefCore::NetworkRouterManager>(
        Keys::kNetworkRouterManager);
}

BenchHost::~BenchHost() {
    router_.reset();
    host_.stop();
    // With an error_code, a failed removal does not throw out of the destructor.
    boost::system::error_code ignored;
    boost::filesystem::remove_all(folder_, ignored);
}

}  // namespace Bench
