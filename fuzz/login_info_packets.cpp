// Fuzz target: the login information reply (276) and the list versions it carries, through the
// version control manager, between requests and version changes. Whatever comes, no handler
// throws, and the versions held are the versions stored.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Manager/account/VersionControlManager.h"
#include "fuzz/support/FuzzCheck.h"
#include "fuzz/support/PacketRig.h"
#include "schema/Commands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ZefFuzz::Input input(data, size);
    ZefFuzz::PacketRig rig;
    rig.fake<ZefTest::MyInfoManagerFake>().myUid = 1;
    {
        ZefCore::VersionControlManager versions;
        const std::vector<ZefFuzz::PacketRig::Action> actions{
            [&](ZefFuzz::Input&) { versions.requestLoginInfo(); },
            [&](ZefFuzz::Input& in) {
                const unsigned kind = in.byte() % 16;
                versions.setListVersion(kind, in.byte() % 4);
            },
            [&](ZefFuzz::Input& in) {
                const int kind = in.byte() % 4;
                versions.removeListVersionInfo(kind, in.byte() % 4);
            },
        };
        rig.run(input, {ZefData::Cmd::kLoginInfoGet}, actions);
        rig.drain();

        // What is stored is what is held.
        ZefCore::VersionControlManager stored;
        ZefFuzz::onLogicThread([&] { stored.initFromDatabase(); });
        for (unsigned kind = 0; kind < 32; ++kind) FUZZ_CHECK(stored.getListVersion(kind) == versions.getListVersion(kind));
    }
    return 0;
}
