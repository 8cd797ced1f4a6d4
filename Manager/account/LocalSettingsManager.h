#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "host/datamodel/SettingsInfo.h"

namespace ZefCore {

// The settings that belong to this machine: window and notification switches, chat appearance,
// folders, voice levels, application updates, the in-game overlay, the web proxy switch, and four
// switches kept as bits of the options of the user's remembered login record. A plain member of
// the settings manager, which calls every operation with its settings mutex held, on its own
// snapshot. Nothing here emits or calls another manager under that mutex: what has to follow a
// save (signals, telling the voice engine) is queued and handed out by takeAfterUnlock().
class LocalSettingsManager {
public:
    void loadAll(Data::SettingsInfo& settings);
    void saveAll(Data::SettingsInfo& settings, boost::shared_ptr<Data::SettingsInfo> edited);
    // What the savers queued since the last call, to be run in order once the mutex is released.
    std::vector<std::function<void()>> takeAfterUnlock();

    // Loaders, in load order.
    void loadHideWhenGameStart(bool& field);
    void loadLoginOptionBit1(bool& field);  // autoLogin: the bit is "automatic login off"
    void loadLoginOptionBit3(bool& field);
    void loadLoginOptionBit0(bool& field);
    void loadLoginOptionBit2(bool& field);
    void loadNotifyWhenBuddyOnline(bool& field);
    void loadPromptBeforeSavingFile(bool& field);
    void loadDefaultFileSaveDir(std::string& field);
    void loadAppInstallRootPath(std::string& field);
    void loadEmojiStyle(int32_t& field);
    void loadChatFontZoom(int32_t& field);
    void loadDampenerPercentage(uint32_t& field);
    void loadCapturerVolume(uint32_t& field);
    void loadMicBoostValue(int32_t& field);
    void loadAutoUpdateApp(bool& field);
    void loadUserActionForAutoUpdateApp(bool& field);
    void loadUseAvatarAsChatBackground(bool& field);
    void loadEnableIngameVoiceOverlay(bool& field);
    void loadEnableAutoAdjustCaptureVolume(bool& field);
    void loadDisableCefProxy(bool& field);
    // The module switch rule's answer for the overlay when the user never chose.
    bool loadDefaultEnableIngameVoiceOverlay();

    // Savers, in save order; each returns true when the value was stored.
    bool saveHideWhenGameStart(bool& field, bool value);
    bool saveLoginOptionBit1(bool& field, bool value);
    bool saveLoginOptionBit3(bool& field, bool value);
    bool saveNotifyWhenBuddyOnline(bool& field, bool value);
    bool savePromptBeforeSavingFile(bool& field, bool value);
    bool saveDefaultFileSaveDir(std::string& field, const std::string& value);
    bool saveAppInstsallRootPath(std::string& field, const std::string& value);
    bool saveEmojiStyle(int32_t& field, int32_t value);
    bool saveChatFontZoom(int32_t& field, int32_t value);
    bool saveDampenerPercentage(uint32_t& field, uint32_t value);
    bool saveCapturerVolume(uint32_t& field, uint32_t value);
    bool saveMicBoostValue(int32_t& field, int32_t value);
    bool saveAutoUpdateApp(bool& field, bool value);
    bool saveUserActionForAutoUpdateApp(bool& field, bool value);
    bool saveUseAvatarAsChatBackground(bool& field, bool value);
    bool saveEnableIngameVoiceOverlay(bool& field, bool value);
    bool saveEnableAutoAdjustCaptureVolume(bool& field, bool value);
    bool saveDisableCefProxy(bool& field, bool value);

    // Set once a save stored a new value of the web proxy switch; never cleared.
    bool cefProxyChanged = false;

private:
    // The options of my stored login record; false when it cannot be had.
    bool readLoginOptions(uint64_t& uid, uint32_t& options);
    void loadLoginOptionBit(uint32_t bit, bool inverted, bool& field);

    std::vector<std::function<void()>> afterUnlock_;
};

}  // namespace ZefCore
