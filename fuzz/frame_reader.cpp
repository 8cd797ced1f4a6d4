// Fuzz target: the network manager's frame reader on the bytes of a connection. However the
// bytes arrive (all at once or in pieces), the reader sees the same frames, never reads past
// what came, and each frame written again from its header and body reads back the same.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/support/FuzzCheck.h"
#include "host/basekit/Logger.h"
#include "host/net/FrameCodec.h"

namespace {

using Net::FrameReader;
using Step = FrameReader::Step;

struct Event {
    Step step;
    std::string header;
    std::string body;
    bool operator==(const Event& o) const { return step == o.step && header == o.header && body == o.body; }
};

// Feeds `bytes` in pieces of at most the sizes of `pieces` in turn (0: as much as is wanted),
// until they run out or the reader drops the stream.
std::vector<Event> read(const std::string& bytes, const std::vector<size_t>& pieces, size_t* used) {
    FrameReader reader;
    std::vector<Event> events;
    size_t pos = 0;
    size_t turn = 0;
    while (pos < bytes.size()) {
        const size_t wanted = reader.wanted();
        FUZZ_CHECK(wanted > 0);
        size_t count = std::min(wanted, bytes.size() - pos);
        const size_t piece = pieces.empty() ? 0 : pieces[turn++ % pieces.size()];
        if (piece != 0) count = std::min(count, piece);
        std::memcpy(reader.buffer(), bytes.data() + pos, count);
        pos += count;
        const Step step = reader.take(count);
        if (step == Step::Frame) {
            events.push_back({step, reader.header().SerializeAsString(),
                              std::string(reader.body(), reader.bodyLength())});
            FUZZ_CHECK(reader.bodyLength() <= Net::kMaxFrameBytes);
        } else if (step == Step::Skipped) {
            events.push_back({step, std::string(), std::string()});
        } else if (step == Step::Drop) {
            events.push_back({step, std::string(), std::string()});
            FUZZ_CHECK(reader.wanted() == 0);
            FUZZ_CHECK(reader.take(1) == Step::Drop);
            break;
        }
    }
    *used = pos;
    return events;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (Logger::setStderrLevel(4), true);
    (void)quiet;
    if (size < 1) return 0;
    // The first byte picks how the rest arrives in pieces.
    const unsigned pick = data[0];
    const std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    std::vector<size_t> pieces;
    for (unsigned i = 0; i < 4; ++i) pieces.push_back(((pick >> (2 * i)) & 3u) * 3u + 1u);

    size_t usedWhole = 0;
    size_t usedPieces = 0;
    const std::vector<Event> whole = read(bytes, {}, &usedWhole);
    const std::vector<Event> inPieces = read(bytes, pieces, &usedPieces);
    FUZZ_CHECK(whole == inPieces);
    FUZZ_CHECK(usedWhole == usedPieces);

    for (const Event& event : whole) {
        if (event.step != Step::Frame) continue;
        std::string frame;
        size_t bodyOffset = 0;
        FUZZ_CHECK(Net::encodeFrame(event.header, event.body, frame, bodyOffset));
        FUZZ_CHECK(frame.compare(bodyOffset, std::string::npos, event.body) == 0);
        size_t used = 0;
        const std::vector<Event> again = read(frame, {}, &used);
        FUZZ_CHECK(used == frame.size());
        FUZZ_CHECK(again.size() == 1 && again[0] == event);
    }
    return 0;
}
