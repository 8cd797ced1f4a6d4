// Fuzz target: the property data of an application status, as other clients send it through the
// servers. Data is taken whole or not at all, and what is taken writes back to data that reads
// the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz/support/FuzzCheck.h"
#include "host/basekit/Logger.h"
#include "host/datamodel/UserAppStatus.h"
#include "schema/ZefData.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (Logger::setStderrLevel(4), true);
    (void)quiet;
    const std::string bytes(reinterpret_cast<const char*>(data), size);

    Data::UserAppStatus status(7, 1);
    status.setProperty(0xFFFFFFFFu, 5);
    const bool ok = status.setPropertyData(bytes);
    const std::string written = status.getPropertyData();
    if (!ok) {
        FUZZ_CHECK(written.empty());
        uint32_t value = 0;
        FUZZ_CHECK(!status.getProperty(0xFFFFFFFFu, &value));
    } else {
        // Every property of the data is there with its last value; the written form is the
        // canonical one (ascending keys, each once), never longer than what came.
        FUZZ_CHECK(written.size() <= bytes.size());
        size_t pos = 0;
        while (pos < bytes.size()) {
            uint32_t key = 0;
            for (int i = 3; i >= 0; --i) key = (key << 8) | static_cast<unsigned char>(bytes[pos + i]);
            const unsigned width = static_cast<unsigned char>(bytes[pos + 4]);
            pos += 5 + width;
            uint64_t value64 = 0;
            FUZZ_CHECK(status.getProperty(key, &value64));
            uint32_t value32 = 0;
            FUZZ_CHECK(status.getProperty(key, &value32) == (value64 <= 0xFFFFFFFFu));
            if (value64 <= 0xFFFFFFFFu) FUZZ_CHECK(value32 == value64);
        }
        FUZZ_CHECK(pos == bytes.size());
        Data::UserAppStatus again;
        FUZZ_CHECK(again.setPropertyData(written));
        FUZZ_CHECK(again.getPropertyData() == written);
    }

    // The same through the wire record.
    ZefData::UserAppStatus entry;
    entry.set_app_id(42);
    entry.set_app_data(bytes);
    Data::UserAppStatus fromEntry;
    FUZZ_CHECK(fromEntry.setInfo(entry) == ok);
    FUZZ_CHECK(fromEntry.appId == 42);
    FUZZ_CHECK(fromEntry.getPropertyData() == written);
    return 0;
}
