#pragma once

#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "Manager/account/SettingsRequests.h"
#include "host/datamodel/SettingsInfo.h"

namespace ZefData {
class EmptyPacket;
class UserSettingListGetReply;
class UserSettingSetReply;
class UserSettingSetRequest;
}  // namespace ZefData

namespace ZefCore {

// The settings the server keeps for the user: the privacy switches, the language and the region,
// each also kept in the configuration store so the client starts with the last known values.
// A plain member of the settings manager, which calls every operation with its settings mutex
// held, on its own snapshot; nothing here locks or emits.
class ServerSettingsManager {
public:
    // The context of this client's own uploads; synced requests of other clients come with 0.
    static constexpr unsigned long long kOwnUploadContext = 1;

    // Requests go to `requests` (the settings manager); without it nothing is sent or counted.
    explicit ServerSettingsManager(SettingsRequests* requests = nullptr) : requests_(requests) {}

    void loadAll(Data::SettingsInfo& settings);
    // Asks for the user setting list (298).
    void requestUserSettingList();
    // Uploads the switches, language and region in which `edited` differs from `settings`; the
    // snapshot and the store change only when the server accepts (applyUserSettingSetReply).
    void saveToServer(Data::SettingsInfo& settings, boost::shared_ptr<Data::SettingsInfo> edited);
    // True when the snapshot changed.
    bool applyUserSettingList(Data::SettingsInfo& settings, boost::shared_ptr<ZefData::UserSettingListGetReply> reply,
                              boost::shared_ptr<ZefData::EmptyPacket> request);
    // Takes over the values of an accepted upload: this client's own or another client's synced
    // one. True when the snapshot changed.
    bool applyUserSettingSetReply(Data::SettingsInfo& settings, boost::shared_ptr<ZefData::UserSettingSetReply> reply,
                                  boost::shared_ptr<ZefData::UserSettingSetRequest> request);

    void loadLanguage(std::string& field);
    bool saveLanguage(std::string& field, std::string value);
    // Reads the selected region and resets one the region list does not know.
    void loadRegion(std::string& field);
    bool saveRegion(std::string& field, std::string value);
    void loadAcceptMessagesFromStrangers(bool& field);
    void loadAcceptRequestsFromStrangers(bool& field);
    void loadReceiveNudges(bool& field);
    bool saveAcceptMessagesFromStrangers(bool& field, bool value);
    bool saveAcceptRequestsFromStrangers(bool& field, bool value);
    bool saveReceiveNudges(bool& field, bool value);

    // The language id and region of a type-3 setting: two bytes each, most significant first,
    // a shorter code padded with zero bytes. Unpacking ends each code at its first zero byte.
    static void unpackCodes(uint32_t value, std::string& languageId, std::string& region);
    static void packCodes(uint32_t& value, std::string languageId, std::string region);

    // Own uploads of 299 sent and not ended yet; lowered by the settings manager's reply handler,
    // which every upload reaches once.
    uint32_t pendingUploads = 0;
    // Set once the language the user chose here is stored, whichever accepted upload stored it:
    // this client's own or another client's relayed one; never cleared.
    bool languageChanged = false;

private:
    void loadSwitch(uint32_t id, bool& field);
    bool saveSwitch(uint32_t id, bool& field, bool value);
    bool saveText(uint32_t id, std::string& field, std::string value);
    void applyPrivacyBits(Data::SettingsInfo& settings, uint32_t bits, bool& changed);
    // Sends one type-3 setting as an own upload, counted until it ends.
    void uploadCodes(const std::string& languageCode, const std::string& region);
    void upload(boost::shared_ptr<ZefData::UserSettingSetRequest> request);

    SettingsRequests* requests_;
    // The language of the user's last save that changed it; empty until one does.
    std::string chosenLanguage_;
};

}  // namespace ZefCore
