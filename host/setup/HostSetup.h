#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "host/linkhub/ObjBase.h"
#include "host/sound/SoundPlayer.h"
#include "host/voice/VoiceLibrary.h"

namespace AutoTask { class AutoTaskManager; }
namespace Database { class DatabaseManager; }
namespace Net { class ZefNetworkManager; }
namespace Download { class ZefHttpDownloader; }
namespace Framework { class ZefPlatform; }
namespace ZefGame { class AppInfoManager; }
namespace ZefLogin { class HostLoginManager; }
namespace ZefUtils { class SkinChangeNotifier; }

namespace ZefHost {

struct HostOptions {
    HostOptions() = default;
    HostOptions(std::string data, std::string modules) : dataDir(std::move(data)), moduleDir(std::move(modules)) {}

    // Folder for the log, the configuration store and the database. Created with mode 0700 if
    // missing; an existing folder keeps its mode, but one that others may write into is refused.
    std::string dataDir;
    // Folder in which modules are looked for; empty means the executable's folder.
    std::string moduleDir;
    // File holding the data-file key (32 hex digits); empty means "<dataDir>/datafile.key" if
    // that exists. The key deciphers the data files that the servers deliver.
    std::string dataFileKeyFile;
    // The running client's version number, its text (empty: the number in decimal) and its
    // version mode, as the application-version object reports them.
    uint32_t appVersion = kDefaultAppVersion;
    std::string appVersionText;
    uint32_t versionMode = 0;

    static constexpr uint32_t kDefaultAppVersion = 10000;
    // The voice library's audio backend: by default the user's sound server when one answers
    // within 2 s, else the simulated devices. The report names the one chosen.
    ZefVoice::VoiceBackend voiceBackend = ZefVoice::VoiceBackend::Default;
    // The sound server to try ("unix:/path/native"); empty: libpulse's usual choice.
    std::string soundServer;
    // Where notification sounds go: by default the user's sound server (the same one) when it
    // answers within 2 s, else the null player, which logs them. The report names the player.
    Sound::PlayerKind sound = Sound::PlayerKind::Default;
    // This client's application id, which the configuration store answers (getAppId) and the
    // module asks session tokens for when it names application 0. Never 0 itself: 0 means "this
    // client" in a token request. The test server knows the default.
    uint32_t appId = kDefaultAppId;
    static constexpr uint32_t kDefaultAppId = 10001;
};

// Sets up the host layer in a data folder and registers the host's services in the object
// registry; stop() withdraws them again. zefhost and the test fixtures use it alike.
class HostSetup {
public:
    HostSetup();
    ~HostSetup();
    HostSetup(const HostSetup&) = delete;
    HostSetup& operator=(const HostSetup&) = delete;

    // False, with a reason in `error`, when the data folder cannot be made or used.
    bool start(const HostOptions& options, std::string* error);
    void stop();

    const HostOptions& options() const { return options_; }
    // What start() set up, one line each, for the host's report.
    std::vector<std::string> report() const { return report_; }

    // "~/.local/share/zefhost" (XDG_DATA_HOME when set).
    static std::string defaultDataDir();

    // The host's own service objects, for the host program and tests to drive.
    std::shared_ptr<Net::ZefNetworkManager> networkManager() const { return network_; }
    std::shared_ptr<AutoTask::AutoTaskManager> autoTaskManager() const { return autoTasks_; }
    std::shared_ptr<Framework::ZefPlatform> platform() const { return platform_; }
    std::shared_ptr<ZefGame::AppInfoManager> appInfoManager() const { return appInfo_; }
    // Empty when the database file could not be used (see the report).
    std::shared_ptr<Database::DatabaseManager> databaseManager() const { return database_; }
    std::shared_ptr<ZefLogin::HostLoginManager> loginModuleManager() const { return loginModule_; }
    // The null player while the host logs sounds instead of playing them (what tests read);
    // empty when a sound server plays them (Sound::player() is the one in use).
    std::shared_ptr<Sound::NullSoundPlayer> soundPlayer() const { return soundPlayer_; }
    std::shared_ptr<ZefUtils::SkinChangeNotifier> skinChangeNotifier() const { return skinNotifier_; }
    ZefVoice::VoiceLibrary* voiceLibrary() const { return voice_.get(); }

private:
    // Installs the sound player the options ask for and reports it.
    void startSoundPlayer();

    // Registers one host object under a key. The class record owns the object: every look-up
    // hands out that same object, which lives until the key is withdrawn and the last holder
    // lets go.
    template <class Interface, class Impl>
    void registerService(const wchar_t* key, std::shared_ptr<Impl> service) {
        registrations_.push_back(Framework::GetObjBase()->registerClass(
            key, [service]() -> void* { return static_cast<Interface*>(service.get()); }, [](void*) {}));
    }

    std::shared_ptr<Net::ZefNetworkManager> network_;
    std::shared_ptr<Download::ZefHttpDownloader> downloader_;
    std::shared_ptr<AutoTask::AutoTaskManager> autoTasks_;
    std::shared_ptr<Framework::ZefPlatform> platform_;
    std::shared_ptr<ZefGame::AppInfoManager> appInfo_;
    std::shared_ptr<Database::DatabaseManager> database_;
    std::shared_ptr<ZefLogin::HostLoginManager> loginModule_;
    std::shared_ptr<Sound::NullSoundPlayer> soundPlayer_;
    std::shared_ptr<Sound::ISoundPlayer> serverPlayer_;
    std::shared_ptr<ZefUtils::SkinChangeNotifier> skinNotifier_;
    std::unique_ptr<ZefVoice::VoiceLibrary> voice_;
    HostOptions options_;
    bool started_ = false;
    bool dataFileKeySet_ = false;
    std::vector<std::shared_ptr<void>> registrations_;
    std::vector<std::string> report_;
};

}  // namespace ZefHost
