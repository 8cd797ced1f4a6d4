// Lowering or muting other applications' audio while voice playback runs.
#include <set>
#include <string>

#include "Manager/account/ISettingsManager.h"
#include "Manager/media/VoiceEngineManager.h"
#include "host/basekit/Logger.h"
#include "host/basekit/ProcessHelper.h"
#include "host/basekit/StringUtil.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "host/datamodel/SettingsInfo.h"
#include "runtime/ObjectGetters.h"
#include "runtime/signal/NamedSignals.h"
#include "runtime/task/ThreadCheck.h"
#include "runtime/task/TrackedTask.h"
#include "runtime/xml/XmlDataFile.h"

namespace ZefCore {

namespace {

// Appends to out without clearing it, so the lists keep the order of the file and the caller has
// to pass in an empty vector.
void readNames(const XmlElement& root, const char* listName, std::vector<std::string>& out) {
    root.child(listName).readFirst([&out](const XmlElement& list) {
        list.child("process").forEach([&out](const XmlElement& process) { out.push_back(process.child("name").attribute()); });
    });
}

// One name can match several running processes, and two names can match the same one; the set
// merges both cases. A name whose lookup fails adds nothing and does not stop the others.
void idsOf(const std::vector<std::string>& names, std::set<unsigned long>& ids) {
    for (const std::string& name : names) {
        std::set<unsigned long> found;
        if (ProcessHelper::getProcessIds(ZefUtils::Utf8ToWide(name).c_str(), found)) {
            ids.insert(found.begin(), found.end());
        }
    }
}

}  // namespace

void VoiceEngineManager::loadAudioDampenerResource() {
    // When the call arrives on another thread, moveToLogicThread hands the same method and
    // arguments to the logic thread and returns true, so this run must end at once. The other
    // methods that start this way rely on the same rule.
    if (Framework::moveToLogicThread(callbacks_, this, &VoiceEngineManager::loadAudioDampenerResource)) return;
    Framework::assertOnLogicThread();
    std::shared_ptr<Config::IZefConfig> config = getConfig();
    if (!config) {
        ZEF_VERIFY("Failed to get config");
        return;
    }
    const std::string content = config->getDataFile(Config::Ids::kDampenerProcessListsFile);
    // Empty text keeps the lists loaded before. Text that is present but does not load replaces
    // them with empty lists instead.
    if (content.empty()) return;
    auto resource = std::make_shared<ZefVoice::AudioDampenerResource>();
    dampenerResource_ = resource;
    readDampenerLists(content, *resource);
}

// Collects into a local object first, so a failure halfway through never reaches resource. The
// previous content of resource is overwritten in either case.
bool VoiceEngineManager::readDampenerLists(const std::string& content, ZefVoice::AudioDampenerResource& resource) {
    ZefVoice::AudioDampenerResource read;
    const bool loaded = loadXmlDataFile(content, "datafile", [&read](const XmlElement& root) {
        readNames(root, "whitelist", read.white);
        readNames(root, "blacklist", read.black);
    });
    // A file that does not load leaves both lists empty, not half of them.
    resource = loaded ? std::move(read) : ZefVoice::AudioDampenerResource();
    return loaded;
}

// Only adds to the two sets, so callers clear them first. Names are resolved to ids at the moment
// of the call: a listed process that starts later is missed until the next call. Without a loaded
// resource the sets stay as they came.
void VoiceEngineManager::getProcessIds(std::set<unsigned long>& white, std::set<unsigned long>& black) const {
    if (!dampenerResource_) return;
    idsOf(dampenerResource_->white, white);
    idsOf(dampenerResource_->black, black);
}

// The caller holds engineMutex_ and has checked dampener_. The stored percentage becomes a
// fraction, so 40 is passed as 0.4. Setting dampening_ lets onBaseRenderDeviceListUpdated lower
// the other processes again after it restarts the dampener.
void VoiceEngineManager::dampenLocked() {
    dampenWhite_.clear();
    dampenBlack_.clear();
    getProcessIds(dampenWhite_, dampenBlack_);
    dampener_->dampen(static_cast<float>(dampenerPercentage_ / 100.0), dampenWhite_, dampenBlack_);
    dampening_ = true;
}

void VoiceEngineManager::runAudioDampener(int percent, unsigned source) {
    if (Framework::moveToLogicThread(callbacks_, this, &VoiceEngineManager::runAudioDampener, percent, source)) return;
    Framework::assertOnLogicThread();
    {
        std::lock_guard<std::mutex> lock(engineMutex_);
        // An unchanged percentage ends here, with no new dampening and no signal.
        if (!dampener_ || percent == dampenerPercentage_) return;
    }
    // A negative percent is neither stored nor saved; the call goes on to dampen with the
    // percentage already held. The check also keeps the casts to uint32_t below from wrapping. The
    // engine lock is not held while the settings are saved.
    if (percent >= 0) {
        if (std::shared_ptr<ISettingsManager> settings = getSettingsManager()) {
            boost::shared_ptr<Data::SettingsInfo> snapshot = settings->getSettings();
            if (snapshot && snapshot->dampenerPercentage != static_cast<uint32_t>(percent)) {
                snapshot->dampenerPercentage = static_cast<uint32_t>(percent);
                settings->saveSettings(snapshot);
            }
        } else {
            ZEF_VERIFY("Failed to get setting manager");
        }
        dampenerPercentage_ = percent;
    }
    {
        std::lock_guard<std::mutex> lock(engineMutex_);
        // The lock was released in between, so dampener_ has to be checked again before
        // dampenLocked uses it.
        if (!dampener_) return;
        dampenLocked();
    }
    // Sent after the lock is released: engineMutex_ is not recursive, and a handler calling back
    // into a method such as isDampenerMuted on this thread would block on it.
    emitNamedSignal<NamedSignals::DampenerUpdated>(dampenerPercentage_.load(), source);
}

void VoiceEngineManager::resetAudioDampener() {
    if (Framework::moveToLogicThread(callbacks_, this, &VoiceEngineManager::resetAudioDampener)) return;
    Framework::assertOnLogicThread();
    std::lock_guard<std::mutex> lock(engineMutex_);
    if (!dampener_) return;
    dampener_->cancelDampen();
    dampener_->cancelMute();
    // With the flag cleared, a later restart of the dampener does not lower the other processes
    // again. dampenerPercentage_ keeps its value.
    dampening_ = false;
}

bool VoiceEngineManager::isDampenerMuted() {
    std::lock_guard<std::mutex> lock(engineMutex_);
    return dampener_ && dampener_->isMuted();
}

void VoiceEngineManager::setDampenerMute(bool mute, unsigned source) {
    if (Framework::moveToLogicThread(callbacks_, this, &VoiceEngineManager::setDampenerMute, mute, source)) return;
    Framework::assertOnLogicThread();
    {
        std::lock_guard<std::mutex> lock(engineMutex_);
        // Compares with the dampener's own state, so asking for the state it already has sends no
        // signal.
        if (!dampener_ || dampener_->isMuted() == mute) return;
        muteWhite_.clear();
        muteBlack_.clear();
        getProcessIds(muteWhite_, muteBlack_);
        dampener_->setMute(mute, muteWhite_, muteBlack_);
    }
    emitNamedSignal<NamedSignals::DampenerMuteStatusChanged>(mute, source);
}

int VoiceEngineManager::getDampenerPercentage() { return dampenerPercentage_; }

void VoiceEngineManager::setDampenerPercentage(int percent, unsigned source) {
    if (Framework::moveToLogicThread(callbacks_, this, &VoiceEngineManager::setDampenerPercentage, percent, source)) {
        return;
    }
    Framework::assertOnLogicThread();
    runAudioDampener(percent, source);
}

}  // namespace ZefCore
