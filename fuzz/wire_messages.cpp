// Parses arbitrary bytes as every request, reply and push body of the command index. Whatever
// parses must serialise, parse again and serialise to the same bytes (the first serialisation is
// canonical: unpacked runs, last values, unknown fields appended), with a size that matches.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fuzz/support/FuzzCheck.h"
#include "schema/Commands.h"
#include "schema/MessageFactory.h"

namespace {

const std::vector<std::string>& bodyNames() {
    static const std::vector<std::string> names = [] {
        std::set<std::string> unique;
        for (const auto& row : ZefData::kCommandIndex) {
            for (const char* body : {row.requestBody, row.replyBody, row.pushBody}) {
                if (body != nullptr) unique.insert(body);
            }
        }
        return std::vector<std::string>(unique.begin(), unique.end());
    }();
    return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > (1u << 20)) return 0;
    for (const std::string& name : bodyNames()) {
        auto message = ZefData::newMessage(name);
        FUZZ_CHECK(message != nullptr);
        if (!message->ParseFromArray(data, static_cast<int>(size))) continue;
        const std::string first = message->SerializeAsString();
        FUZZ_CHECK(message->ByteSizeLong() == first.size());
        auto again = ZefData::newMessage(name);
        FUZZ_CHECK(again->ParseFromString(first));
        FUZZ_CHECK(again->SerializeAsString() == first);
    }
    return 0;
}
