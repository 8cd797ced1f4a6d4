// Fuzz target: the start-up information reply (513) through the update check manager, between
// requests. Whatever comes, no handler throws and the update information holds together: the
// file version given is the highest of the file table.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <unordered_map>
#include <vector>

#include "Manager/updates/UpdateCheckManager.h"
#include "fuzz/support/FuzzCheck.h"
#include "fuzz/support/PacketRig.h"
#include "schema/Commands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ZefFuzz::Input input(data, size);
    ZefFuzz::PacketRig rig;
    {
        ZefCore::UpdateCheckManager updates;
        const std::vector<ZefFuzz::PacketRig::Action> actions{
            [&](ZefFuzz::Input&) { updates.sendInitInfoGetRequest(); },
        };
        rig.run(input, {ZefData::Cmd::kInitInfoGet}, actions);
        unsigned appVersion = 0;
        unsigned fileVersion = 0;
        std::unordered_map<unsigned, unsigned> files;
        FUZZ_CHECK(updates.getUpdateInfo(appVersion, fileVersion, files));
        // The highest version is the highest of the table.
        unsigned highest = 0;
        for (const auto& file : files) highest = std::max(highest, file.second);
        FUZZ_CHECK(fileVersion == highest);
    }
    return 0;
}
