#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace Data {

// One snapshot of the signed-in user's settings. A plain value: the settings manager keeps one
// and hands out copies; a module changes a setting by saving an edited copy.
class SettingsInfo {
public:
    std::unordered_map<std::string, std::string> languageMap;
    std::vector<std::string> mainRegionList;
    std::vector<std::string> otherRegionList;
    std::string language;
    std::string region;
    bool hideWhenGameStart = true;
    bool notifyWhenBuddyOnline = true;
    bool autoLogin = true;
    bool disableCefProxy = false;
    bool keepMessageHistory = true;
    bool enableScreenshotCapture = true;
    bool enableSound = true;
    bool receiveNudges = true;
    bool acceptMessagesFromStrangers = true;
    bool acceptRequestsFromStrangers = true;
    bool useAvatarAsChatBackground = true;
    int32_t chatFontZoom = 100;
    bool promptBeforeSavingFile = false;
    std::string defaultFileSaveDir;
    int32_t emojiStyle = 0;
    uint32_t dampenerPercentage = 40;
    uint32_t capturerVolume = 100;
    int32_t micBoostValue = -1;  // none chosen
    bool enableAutoAdjustCaptureVolume = true;
    std::string appInstallRootPath;
    bool autoUpdateApp = true;
    bool enableIngameVoiceOverlay = true;
    bool rememberPassword = true;
    bool userActionForAutoUpdateApp = false;
    bool autoLoginOnAnyPC = false;
    bool rememberPasswordOnAnyPC = false;
};

}  // namespace Data
