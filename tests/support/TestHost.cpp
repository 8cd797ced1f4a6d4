/*
 * Starts a host on a data folder and restores the process-wide state afterwards. The constructors
 * all end in start(), which saves the pool's state and both folders before the host can change
 * them. The destructor stops the host first and only then puts the saved values back.
 */
#include "tests/support/TestHost.h"

#include <stdexcept>

#include "host/basekit/TaskPool.h"
#include "host/config/IZefConfig.h"
#include "host/filesystem/PathHelper.h"
#include "host/linkhub/Keys.h"
#include "host/linkhub/ObjBase.h"
#include "host/voice/sim/SimWorld.h"

namespace ZefTest {

// `ownDir_` is declared before `dataDir_`, so the folder exists by the time its path is read.
TestHost::TestHost() : ownDir_(std::make_unique<TempDir>()), dataDir_(ownDir_->path()) { start(Audio()); }

TestHost::TestHost(const std::string& dataDir) : dataDir_(dataDir) { start(Audio()); }

TestHost::TestHost(const Audio& audio) : ownDir_(std::make_unique<TempDir>()), dataDir_(ownDir_->path()) {
    start(audio);
}

void TestHost::start(const Audio& audio) {
    poolWasOpen_ = !ZefTaskManager::TaskPool::getInstance()->isShutDown();
    moduleFolderBefore_ = Framework::GetObjBase()->moduleFolder();
    programDataFolderBefore_ = fshelper::PathHelper::getProgramDataFolder().string();
    ZefHost::HostOptions options;
    options.dataDir = dataDir_;
    options.moduleDir = modules_.path();
    options.voiceBackend = audio.voice;
    options.soundServer = audio.soundServer;
    options.sound = audio.sound;
    std::string error;
    if (!host_.start(options, &error)) throw std::runtime_error("host did not start: " + error);
}

TestHost::~TestHost() {
    host_.stop();
    // Has to follow stop(), which shuts the pool down; a pool that was already shut before the
    // start stays shut.
    if (poolWasOpen_) ZefTaskManager::TaskPool::getInstance()->reopen();
    Framework::GetObjBase()->setModuleFolder(moduleFolderBefore_);
    fshelper::PathHelper::setProgramDataFolder(programDataFolderBefore_);
}

// Null when the host has no voice library.
std::shared_ptr<ZefVoice::sim::SimWorld> TestHost::voiceWorld() const {
    return host_.voiceLibrary() ? host_.voiceLibrary()->simWorld() : nullptr;
}

std::shared_ptr<Config::IZefConfig> TestHost::config() const {
    return Framework::GetObjBase()->getObject<Config::IZefConfig>(Keys::kConfig);
}

}  // namespace ZefTest
