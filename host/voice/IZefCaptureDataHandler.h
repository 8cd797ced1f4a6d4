#pragma once

#include <memory>
#include <vector>

#include "host/voice/VoiceTypes.h"

namespace ZefVoice {

// One block of 16-bit little-endian samples. The stream reuses a block's storage once every
// holder has let go of it, so a receiver may keep the pointer as long as it needs the bytes.
using BlockPtr = std::shared_ptr<std::vector<char>>;

// Receives every captured block on the stream's capture thread, after the filters.
class IZefCaptureDataHandler {
public:
    virtual ~IZefCaptureDataHandler() = default;
    virtual void onCaptureData(int tag, const BlockPtr& block, captureDataInfo_t& info) = 0;
};

}  // namespace ZefVoice
