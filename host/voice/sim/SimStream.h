#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "host/uibase/VoiceGuidText.h"
#include "host/voice/StreamCore.h"
#include "host/voice/sim/SimWorld.h"

namespace ZefVoice::sim {

class SimWorld;

// What both simulated streams add to their core: the device is one of the world's, and the
// stream makes one block for every 20 ms of the kit's clock. Under a test clock the world's
// advance returns only once each stream has handled the blocks that became due (waitCaughtUp).
template <class Core>
class SimStream : public Core {
public:
    // Returns once no block is due on the kit's clock (or the stream does not run).
    void waitCaughtUp();

protected:
    SimStream(std::shared_ptr<SimWorld> world, int id);

    std::optional<GUID> open(const GUID& wanted, const AudioFormat& format) override;
    void onStarted() override;
    typename Core::Next awaitBlock(std::unique_lock<std::mutex>& lock) override;
    // A format set while the stream runs applies from the next block.
    const AudioFormat& blockFormat() const override { return this->format_; }
    void onBlockDone() override;

    std::shared_ptr<SimWorld> world_;
    const int id_;

private:
    std::chrono::steady_clock::time_point nextDue_;
};

// The registry object of a simulated stream, with the calls both kinds have: each call is
// recorded in the world's call log ("cap#2.setFormat(24000,1,1,1,-1,40)") and then made on the
// stream's core. The object is counted in the world while it lives; releasing it stops the stream.
template <class Interface, class Core>
class SimStreamObject : public Interface {
public:
    bool setDevice(const GUID& device) override {
        logCall("setDevice(" + TextHelper::getVoiceDeviceGuidString(device) + ")");
        return core_->setDevice(device);
    }
    bool setFormat(const AudioFormat& f) override {
        logCall("setFormat(" + std::to_string(f.sampleRate) + "," + std::to_string(f.channels) + "," +
                std::to_string(f.param3) + "," + std::to_string(f.param4) + "," + std::to_string(f.param5) + "," +
                std::to_string(f.param6) + ")");
        return core_->setFormat(f);
    }
    bool addFilter(std::shared_ptr<typename Core::FilterType> filter) override {
        logCall("addFilter(" + std::to_string(filter ? filter->getPriority() : 0) + ")");
        return core_->addFilter(std::move(filter));
    }
    void stop() override {
        logCall("stop()");
        core_->stop();
    }
    bool isStarted() override {
        logCall("isStarted()");
        return core_->isStarted();
    }
    void setMute(bool mute) override {
        logCall(std::string("setMute(") + (mute ? "1" : "0") + ")");
        core_->setMute(mute);
    }
    bool isMuted() override {
        logCall("isMuted()");
        return core_->isMuted();
    }

protected:
    static constexpr ObjectKind kObjectKind = Core::kCapture ? ObjectKind::Capture : ObjectKind::Render;

    explicit SimStreamObject(std::shared_ptr<SimWorld> world)
        : world_(std::move(world)), id_(world_->objectCreated(kObjectKind)),
          name_((Core::kCapture ? "cap#" : "ren#") + std::to_string(id_)),
          core_(std::make_shared<Core>(world_, id_)) {
        if constexpr (Core::kCapture) {
            world_->addCapture(core_);
        } else {
            world_->addRender(core_);
        }
    }
    ~SimStreamObject() override {
        if constexpr (Core::kCapture) core_->setDataHandler(nullptr);
        core_->stop();
        world_->objectDestroyed(kObjectKind);
    }

    void logCall(const std::string& call) { world_->logCall(name_ + "." + call); }

    std::shared_ptr<SimWorld> world_;
    const int id_;
    const std::string name_;
    const std::shared_ptr<Core> core_;
};

extern template class SimStream<CaptureStreamCore>;
extern template class SimStream<RenderStreamCore>;

}  // namespace ZefVoice::sim
