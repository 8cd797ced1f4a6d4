#include "tests/support/TestHost.h"

#include <stdexcept>

#include "host/config/IZefConfig.h"
#include "host/linkhub/Keys.h"
#include "host/linkhub/ObjBase.h"
#include "host/voice/sim/SimWorld.h"

namespace ZefTest {

TestHost::TestHost() {
    ZefHost::HostOptions options;
    options.dataDir = dir_.path();
    options.moduleDir = modules_.path();
    options.voiceBackend = ZefVoice::VoiceBackend::Simulated;
    std::string error;
    if (!host_.start(options, &error)) throw std::runtime_error("host did not start: " + error);
}

TestHost::~TestHost() {
    host_.stop();
    Framework::GetObjBase()->setModuleFolder("");
}

std::shared_ptr<ZefVoice::sim::SimWorld> TestHost::voiceWorld() const {
    return host_.voiceLibrary() ? host_.voiceLibrary()->simWorld() : nullptr;
}

std::shared_ptr<Config::IZefConfig> TestHost::config() const {
    return Framework::GetObjBase()->getObject<Config::IZefConfig>(Keys::kConfig);
}

}  // namespace ZefTest
