// Fuzz target: the JSON body of the application list reply. A body is either taken whole or not
// at all, and a failed one says why.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "schema/HttpPackets.h"

namespace {

bool sameApp(const ZefData::AppLiteInfo& a, const ZefData::AppLiteInfo& b) {
    return a.app_id == b.app_id && a.name == b.name && a.icon_url == b.icon_url && a.flag == b.flag;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string body(reinterpret_cast<const char*>(data), size);

    ZefData::AppLiteInfoListReply fresh;
    const bool ok = fresh.parse(body);
    if (ok != fresh.parseError().empty()) std::abort();
    if (!ok && !fresh.apps().empty()) std::abort();

    // A reply that holds a record already keeps it, and gains exactly what a fresh one read.
    ZefData::AppLiteInfoListReply held;
    if (!held.parse("{\"apps\":[{\"app_id\":7,\"name\":\"kept\"}]}") || held.apps().size() != 1) std::abort();
    if (held.parse(body) != ok) std::abort();
    if (held.apps().size() != 1 + fresh.apps().size()) std::abort();
    if (held.apps()[0].app_id != 7 || held.apps()[0].name != "kept") std::abort();
    for (size_t i = 0; i < fresh.apps().size(); ++i) {
        if (!sameApp(held.apps()[i + 1], fresh.apps()[i])) std::abort();
    }
    return 0;
}
