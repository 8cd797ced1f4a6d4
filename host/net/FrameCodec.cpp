/*
 * Builds outgoing frames and cuts incoming bytes back into them. FrameReader alternates between
 * two phases, the 4 length bytes and then the frame they announce, with have_ counting progress in
 * the current one. The caller loops over buffer(), a read and take(), which moves to the next
 * phase through onLength() or onFrame(). A Drop is final.
 */
#include "host/net/FrameCodec.h"

#include <algorithm>

#include "host/basekit/Logger.h"

namespace Net {

namespace {

const char* const kTag = "ZefNetwork";

void putBe32(std::string& out, uint32_t value) {
    out.push_back(static_cast<char>((value >> 24) & 0xff));
    out.push_back(static_cast<char>((value >> 16) & 0xff));
    out.push_back(static_cast<char>((value >> 8) & 0xff));
    out.push_back(static_cast<char>(value & 0xff));
}

uint32_t getBe32(const char* bytes) {
    // Read as unsigned, since a plain char of 0x80 or more could sign-extend and spoil the upper
    // bits.
    const auto* p = reinterpret_cast<const unsigned char*>(bytes);
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | static_cast<uint32_t>(p[3]);
}

}  // namespace

bool encodeFrame(const std::string& headerBytes, const std::string& body, std::string& frame, size_t& bodyOffset) {
    // With a 10-byte header and a 20-byte body, length is 34, the frame is 38 bytes and bodyOffset
    // is 18. The sum is 64-bit so that the cap is checked before narrowing.
    const uint64_t length = 4ull + headerBytes.size() + body.size();
    if (length > kMaxFrameBytes) return false;
    frame.clear();
    frame.reserve(4 + static_cast<size_t>(length));
    putBe32(frame, static_cast<uint32_t>(length));
    putBe32(frame, static_cast<uint32_t>(headerBytes.size()));
    frame.append(headerBytes);
    bodyOffset = frame.size();
    frame.append(body);
    return true;
}

char* FrameReader::buffer() {
    if (!inFrame_) return lengthBytes_.data() + have_;
    const size_t end = have_ + wanted();
    // Growing may move the storage, so fetch the pointer anew before each read. A 600 KiB frame
    // arriving in full steps grows it to 256, 512 and then 600 KiB.
    if (frame_.size() < end) frame_.resize(end);
    return frame_.data() + have_;
}

size_t FrameReader::wanted() const {
    if (dropped_) return 0;
    if (!inFrame_) return lengthBytes_.size() - have_;
    return std::min<size_t>(length_ - have_, kReadStep);
}

FrameReader::Step FrameReader::take(size_t count) {
    if (dropped_) return Step::Drop;
    // wanted() stops at the end of the current phase, so one call never completes both a length
    // and its frame.
    have_ += std::min(count, wanted());
    if (!inFrame_) return have_ == lengthBytes_.size() ? onLength() : Step::More;
    return have_ == length_ ? onFrame() : Step::More;
}

FrameReader::Step FrameReader::onLength() {
    length_ = getBe32(lengthBytes_.data());
    have_ = 0;
    if (length_ > kMaxFrameBytes) {
        Logger::LogA(3, kTag, "frame_too_large|len=%u", length_);
        dropped_ = true;
        return Step::Drop;
    }
    // The header length field alone takes 4 bytes; onFrame() relies on this when it reads that
    // field and subtracts 4.
    if (length_ < 4) {
        Logger::LogA(3, kTag, "bad_frame|len=%u", length_);
        dropped_ = true;
        return Step::Drop;
    }
    inFrame_ = true;
    return Step::More;
}

FrameReader::Step FrameReader::onFrame() {
    // Ready for the next length already, which goes to lengthBytes_ and leaves the body in frame_
    // readable meanwhile.
    inFrame_ = false;
    have_ = 0;
    headerLength_ = getBe32(frame_.data());
    // Keeps bodyLength() from wrapping below zero: for length 34, a header of 30 leaves an empty
    // body and 31 is refused.
    if (headerLength_ > length_ - 4) {
        Logger::LogA(3, kTag, "bad_frame|len=%u,hlen=%u", length_, headerLength_);
        dropped_ = true;
        return Step::Drop;
    }
    header_.Clear();
    // The framing is intact, so one packet with a broken header costs only itself.
    if (!header_.ParseFromArray(frame_.data() + 4, static_cast<int>(headerLength_))) {
        Logger::LogA(2, kTag, "bad_pkt_header|len=%u,hlen=%u", length_, headerLength_);
        return Step::Skipped;
    }
    return Step::Frame;
}

}  // namespace Net
