#pragma once

// Drives one of the module's managers with replies and pushes as the servers send them, through
// its typed handlers, with the kit's fakes standing in for everything around it.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fuzz/support/FuzzHost.h"
#include "tests/support/ManagerFakes.h"

namespace ZefFuzz {

// Every manager of the module and the network manager as the kit's fakes, and the real
// request-sync router; each input gets fresh ones. Made before the manager under test (which
// must be a real object of its own, not looked up) and released after it.
class PacketRig {
public:
    // What an input may do besides delivering packets: call an entry point of the manager under
    // test, with arguments read from the input.
    using Action = std::function<void(Input&)>;

    PacketRig();
    ~PacketRig();
    PacketRig(const PacketRig&) = delete;
    PacketRig& operator=(const PacketRig&) = delete;

    // The live fake under its key.
    template <class Fake>
    Fake& fake() {
        auto object = Framework::GetObjBase()->findObject<typename Fake::InterfaceType>(Fake::kKey);
        if (!object) std::abort();
        return *static_cast<Fake*>(object.get());
    }
    ZefTest::ZefNetworkManagerFake& network() { return fake<ZefTest::ZefNetworkManagerFake>(); }

    // Runs the input as steps, at most `maxSteps`. The first byte of a step says what it is:
    //  - a reply to one of the requests the manager sent (a byte picks it), with a result code
    //    and a body;
    //  - a push of one of `commands`, with a body;
    //  - one of `commands` as a synced request and its reply inside push 496;
    //  - a reply of one of `commands` that nobody asked for, with a context, a request and a body;
    //  - one of `actions`, run on the logic thread.
    // A result code is 0 for half the values of its byte. Bodies and requests are two length
    // bytes and the bytes. At the end the logic thread has done everything the steps posted.
    // With ZEF_FUZZ_TRACE set in the environment each step is written to stderr.
    void run(Input& input, const std::vector<unsigned>& commands, const std::vector<Action>& actions,
             size_t maxSteps = 24);

    // Waits until the logic thread has done what was posted to it so far.
    void drain();

    static ZefTest::Journal& journal();

private:
    std::vector<std::shared_ptr<void>> held_;
};

}  // namespace ZefFuzz
