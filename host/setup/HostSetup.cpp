#include "host/setup/HostSetup.h"

#include <sys/stat.h>

#include <boost/filesystem.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/autotask/AutoTaskManager.h"
#include "host/basekit/Logger.h"
#include "host/appinfo/AppInfoManager.h"
#include "host/appinfo/UpdateProcessManager.h"
#include "host/basekit/AppVersion.h"
#include "host/basekit/JupHelper.h"
#include "host/basekit/ProcessSpawn.h"
#include "host/basekit/StringUtil.h"
#include "host/basekit/TaskPool.h"
#include "host/cipherkit/CryptUtil.h"
#include "host/config/ZefConfig.h"
#include "host/database/DatabaseManager.h"
#include "host/database/DatabaseSeal.h"
#include "host/filesystem/PathHelper.h"
#include "host/linkhub/Keys.h"
#include "host/linkhub/ObjBase.h"
#include "host/net/ZefHttpDownloader.h"
#include "host/net/ZefHttpNetManager.h"
#include "host/net/ZefNetworkManager.h"
#include "host/platform/ZefPlatform.h"
#include "host/siblings/LoginModuleManager.h"
#include "host/sound/SoundPlayer.h"
#if ZEF_VOICE_PULSE
#include "host/sound/CanberraSoundPlayer.h"
#endif
#include "host/uibase/SkinChangeNotifier.h"

namespace ZefHost {

namespace {

// Makes the data folder (owner only) when it is missing; an existing one keeps its mode, since
// the user chose it, but one that others may write into is refused: the folder holds the user's
// settings and credentials.
bool prepareDataFolder(const std::string& dir, std::string* error) {
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) {
        if (errno != ENOENT) {
            if (error) *error = "cannot use data folder " + dir + ": " + std::strerror(errno);
            return false;
        }
        const boost::filesystem::path path(dir);
        boost::system::error_code ec;
        if (path.has_parent_path()) boost::filesystem::create_directories(path.parent_path(), ec);
        if (ec || (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)) {
            if (error) *error = "cannot create data folder " + dir + ": " + (ec ? ec.message() : std::strerror(errno));
            return false;
        }
        // mkdir is subject to the umask, which can only take bits away; set exactly 0700.
        ::chmod(dir.c_str(), 0700);
        if (::stat(dir.c_str(), &st) != 0) {
            if (error) *error = "cannot use data folder " + dir + ": " + std::strerror(errno);
            return false;
        }
    }
    if (!S_ISDIR(st.st_mode)) {
        if (error) *error = "data folder " + dir + " exists but is not a folder";
        return false;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        char mode[8];
        std::snprintf(mode, sizeof(mode), "%04o", static_cast<unsigned>(st.st_mode & 07777));
        if (error) {
            *error = "data folder " + dir + " may be written by other users (mode " + mode +
                     "); choose a folder only you can write to";
        }
        return false;
    }
    return true;
}

std::string keptAsideNote(const std::string& keptAs) {
    return keptAs.empty() ? std::string() : " (new; the file found there was not a database and is kept as " + keptAs + ")";
}

}  // namespace

HostSetup::HostSetup() = default;

HostSetup::~HostSetup() { stop(); }

std::string HostSetup::defaultDataDir() {
    const char* xdg = std::getenv("XDG_DATA_HOME");
    if (xdg && *xdg) return std::string(xdg) + "/zefhost";
    const char* home = std::getenv("HOME");
    return std::string(home && *home ? home : ".") + "/.local/share/zefhost";
}

bool HostSetup::start(const HostOptions& options, std::string* error) {
    if (started_) return true;
    options_ = options;
    if (options_.dataDir.empty()) options_.dataDir = defaultDataDir();

    boost::system::error_code ec;
    if (!prepareDataFolder(options_.dataDir, error)) return false;

    const std::string logPath = options_.dataDir + "/zefhost.log";
    if (!Logger::init(logPath)) {
        if (error) *error = "cannot open log file " + logPath;
        return false;
    }
    // A log file left by an earlier run may have been made with a looser mode.
    ::chmod(logPath.c_str(), 0600);
    report_.clear();
    report_.push_back("data folder: " + options_.dataDir);
    report_.push_back("log file: " + logPath);

    // A key file that is there but refused (another length than a key, readable or writable by
    // others) stops the start with its path and the reason: running on with it would seal or
    // read under the wrong key, or use a key that is no secret any more.
    std::string databaseKeyError;
    if (!Database::DatabaseSeal::checkKeyFile(options_.dataDir + "/" + Database::DatabaseSeal::kKeyFileName,
                                              &databaseKeyError)) {
        if (error) *error = databaseKeyError;
        Logger::shutdown();
        return false;
    }
    // The data-file key is a setting of this machine, never part of the program. A key file
    // named on the command line must load, and so must the default one when it is there.
    const bool keyFileGiven = !options_.dataFileKeyFile.empty();
    const std::string keyFile = keyFileGiven ? options_.dataFileKeyFile : options_.dataDir + "/datafile.key";
    if (keyFileGiven || boost::filesystem::exists(keyFile, ec)) {
        std::string keyError;
        if (!CryptUtil::loadDataFileKeyFile(keyFile, &keyError)) {
            if (error) *error = keyError;
            Logger::shutdown();
            return false;
        }
        dataFileKeySet_ = true;
        report_.push_back("data-file key: " + keyFile);
    } else {
        report_.push_back("data-file key: none (enciphered data files cannot be read)");
    }
    fshelper::PathHelper::setProgramDataFolder(options_.dataDir);
    // A host started again after a stop gets a working task pool again.
    ZefTaskManager::TaskPool::getInstance()->reopen();

    auto registry = Framework::GetObjBase();
    registry->setModuleFolder(options_.moduleDir);
    report_.push_back("module folder: " + registry->moduleFolder());

    const std::string configPath = options_.dataDir + "/" + Config::ZefConfig::kFileName;
    Config::ZefConfig::Options configOptions;
    configOptions.appId = options_.appId;
    std::shared_ptr<Config::ZefConfig> config = Config::ZefConfig::open(configPath, configOptions, error);
    if (!config) {
        if (dataFileKeySet_) CryptUtil::clearDataFileKey();
        dataFileKeySet_ = false;
        Logger::shutdown();
        return false;
    }
    // Data files the store decodes itself are enciphered and compressed like the others.
    config->setDataFileDecoder([](const std::string& data, std::string& text) {
        return CryptUtil::TEADecryptAndUncompress(data, text);
    });
    registerService<Config::IZefConfig>(Keys::kConfig, config);
    report_.push_back("configuration store: " + configPath + keptAsideNote(config->setAsideAs()));

    // A database file that is not ours to write (a newer schema) is left as it is and no
    // database manager is registered: callers skip their database steps, and this is the one
    // line that says so.
    std::string databaseError;
    database_ = Database::DatabaseManager::open(options_.dataDir, &databaseError);
    if (database_) {
        database_->setConfigStore(config);
        registerService<Database::IDatabaseManager>(Keys::kDatabaseManager, database_);
        report_.push_back("database: " + database_->path() + keptAsideNote(database_->setAsideAs()));
    } else {
        report_.push_back("database: not used (" + databaseError + ")");
    }

    registerService<Net::IZefHttpNetManager>(Keys::kHttpNetManager, std::make_shared<Net::ZefHttpNetManager>());
    report_.push_back("service: HTTP manager");

    downloader_ = std::make_shared<Download::ZefHttpDownloader>();
    registerService<Download::IZefHttpDownloader>(Keys::kHttpDownloader, downloader_);
    report_.push_back("service: HTTP downloader");

    network_ = std::make_shared<Net::ZefNetworkManager>();
    registerService<Net::IZefNetworkManager>(Keys::kNetworkManager, network_);
    report_.push_back("service: network manager");

    autoTasks_ = std::make_shared<AutoTask::AutoTaskManager>();
    registerService<AutoTask::IAutoTaskManager>(Keys::kAutoTaskManager, autoTasks_);
    report_.push_back("service: auto-task manager");

    platform_ = std::make_shared<Framework::ZefPlatform>();
    registerService<Framework::IZefPlatform>(Keys::kPlatform, platform_);
    appInfo_ = std::make_shared<ZefGame::AppInfoManager>();
    registerService<ZefGame::IAppInfoManager>(Keys::kAppInfoManager, appInfo_);
    registerService<ZefGame::IUpdateProcessManager>(Keys::kUpdateProcessManager,
                                                    std::make_shared<ZefGame::UpdateProcessManager>());
    registerService<ZefUtils::IJupHelper>(Keys::kJupHelper, std::make_shared<ZefUtils::JupHelper>());
    auto appVersion = std::make_shared<ZefUtils::AppVersion>(
        options_.appVersion, ZefUtils::Utf8ToWide(options_.appVersionText), options_.versionMode);
    registerService<ZefUtils::IAppVersion>(Keys::kAppVersion, appVersion);
    report_.push_back("application version: " + ZefUtils::WideToUtf8(appVersion->getVersionText()) + " (" +
                      std::to_string(appVersion->getVersion()) + ", mode " + std::to_string(appVersion->getVersionMode()) +
                      ")");
    // No login module runs here: its manager is a stand-in that logs what it is told.
    loginModule_ = std::make_shared<ZefLogin::HostLoginManager>();
    registerService<ZefLogin::ILoginManager>(Keys::kLoginModuleLoginManager, loginModule_);
    startSoundPlayer();
    registerService<IProcessHelper>(Keys::kProcessHelper, std::make_shared<ProcessSpawner>());
    skinNotifier_ = std::make_shared<ZefUtils::SkinChangeNotifier>();
    registerService<ZefUtils::ISkinChangeNotifier>(Keys::kSkinChangeNotifier, skinNotifier_);
    voice_ = std::make_unique<ZefVoice::VoiceLibrary>(options_.voiceBackend, options_.soundServer);
    report_.push_back(voice_->description());

    Logger::LogA(1, "ZefHost", "host_started|data=%s", options_.dataDir.c_str());
    started_ = true;
    return true;
}

void HostSetup::startSoundPlayer() {
    std::string why;
    if (options_.sound != Sound::PlayerKind::None) {
#if ZEF_VOICE_PULSE
        auto player = Sound::CanberraSoundPlayer::open(
            options_.soundServer, std::chrono::milliseconds(ZefVoice::VoiceLibrary::kServerTimeoutMs), &why);
        if (player) {
            report_.push_back("sound player: " + player->description());
            serverPlayer_ = std::move(player);
            Sound::setPlayer(serverPlayer_);
            return;
        }
#else
        why = "built without PulseAudio";
#endif
        // Ordinary on a machine without a sound server; unusual only when one was asked for.
        Logger::LogA(options_.sound == Sound::PlayerKind::Server ? 2 : 1, "ZefSound", "no_sound_server|reason=%s",
                     why.c_str());
    }
    soundPlayer_ = std::make_shared<Sound::NullSoundPlayer>();
    Sound::setPlayer(soundPlayer_);
    report_.push_back(why.empty() ? "sound player: none (sounds are logged)"
                                  : "sound player: none (sounds are logged; no sound server: " + why + ")");
}

void HostSetup::stop() {
    if (!started_) return;
    started_ = false;
    // The modules' registrations go first, last made first, while the services they withdraw
    // from are still there. The modules stay loaded.
    Framework::GetObjBase()->withdrawModules();
    // Then, so that no task runs against services that are going away; a module that still
    // holds the manager finds it stopped.
    if (autoTasks_) autoTasks_->shutdown();
    autoTasks_.reset();
    // Stopped even if a module still holds it: nothing reaches the servers once the host stops.
    if (network_) network_->stop();
    network_.reset();
    // Likewise: no download runs or completes once the host stops.
    if (downloader_) downloader_->stop();
    downloader_.reset();
    // The voice library's stream and notifier threads end before the pool's: their callbacks
    // post to it.
    if (voice_) voice_->shutdown();
    // No posted task may run while the host's services go: every pool thread is joined first.
    ZefTaskManager::TaskPool::getInstance()->shutdown();
    // Withdrawn in reverse order of registration.
    while (!registrations_.empty()) registrations_.pop_back();
    voice_.reset();
    if (dataFileKeySet_) CryptUtil::clearDataFileKey();
    dataFileKeySet_ = false;
    appInfo_.reset();
    loginModule_.reset();
    // Only the host's own player goes; one that somebody installed since stays.
    if (soundPlayer_) Sound::removePlayer(soundPlayer_);
    soundPlayer_.reset();
    if (serverPlayer_) Sound::removePlayer(serverPlayer_);
    serverPlayer_.reset();  // its thread ends here, unless a sound is being handed over right now
    skinNotifier_.reset();
    platform_.reset();
    database_.reset();
    Logger::LogA(1, "ZefHost", "host_stopped");
    Logger::shutdown();
}

}  // namespace ZefHost
