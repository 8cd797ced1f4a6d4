#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "schema/ZefData.pb.h"

namespace Net {

// The frames of the server connection, both ways: the 4-byte big-endian length of what follows,
// the 4-byte big-endian length of the header, the serialised ZefData::ClientPacketHeader and the
// body. Socket-free, so the network manager's reading and writing can be run on plain bytes.

// The longest frame either way (counted without its own 4 length bytes).
constexpr uint32_t kMaxFrameBytes = 16u * 1024u * 1024u;

// One frame of `header` and `body` into `frame`; `bodyOffset` is where the body starts in it.
// False, `frame` untouched, for a frame longer than kMaxFrameBytes.
bool encodeFrame(const std::string& headerBytes, const std::string& body, std::string& frame, size_t& bodyOffset);

// Cuts the bytes of a connection into frames. The connection reads at most wanted() bytes into
// buffer() and hands over what it got with take(). Memory grows only with the bytes that came,
// never with what a length announces.
class FrameReader {
public:
    enum class Step {
        More,     // no whole frame yet: read on
        Frame,    // a frame: header(), body() and bodyLength() hold it until the next take()
        Skipped,  // a whole frame whose header does not parse: logged and passed over; read on
        Drop,     // no frame stream (a length over the cap, or too short for its header):
                  // logged; the connection must go, and the reader takes nothing more
    };

    // Where the next bytes go, and how many it takes now (0 only after a Drop).
    char* buffer();
    size_t wanted() const;
    // Takes `count` (at most wanted()) bytes just written to buffer().
    Step take(size_t count);

    const ZefData::ClientPacketHeader& header() const { return header_; }
    const char* body() const { return frame_.data() + 4 + headerLength_; }
    unsigned bodyLength() const { return length_ - 4 - headerLength_; }

private:
    // Frames are read in steps of this size at most, so a length alone reserves nothing.
    static constexpr size_t kReadStep = 256 * 1024;

    Step onLength();
    Step onFrame();

    std::array<char, 4> lengthBytes_{};
    std::vector<char> frame_;
    size_t have_ = 0;        // bytes of the length, or of the frame, so far
    bool inFrame_ = false;   // reading the frame (else its length)
    bool dropped_ = false;
    uint32_t length_ = 0;
    uint32_t headerLength_ = 0;
    ZefData::ClientPacketHeader header_;
};

}  // namespace Net
