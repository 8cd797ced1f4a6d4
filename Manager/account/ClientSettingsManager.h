#pragma once

#include <cstdint>

#include <boost/shared_ptr.hpp>

#include "Manager/account/SettingsRequests.h"
#include "host/datamodel/SettingsInfo.h"

namespace ZefData {
class UserDataListGetReply;
class UserDataListGetRequest;
class UserDataSetReply;
class UserDataSetRequest;
}  // namespace ZefData

namespace ZefCore {

// Three client settings that follow the user from machine to machine as entries of the user's
// server-side user data, each versioned on its own under its configuration id, and kept in the
// configuration store under the same ids. A plain member of the settings manager, which calls
// every operation with its settings mutex held, on its own snapshot; nothing here locks or emits.
class ClientSettingsManager {
public:
    // The context of this client's own uploads; synced requests of other clients come with 0.
    static constexpr unsigned long long kOwnUploadContext = 1;

    // Requests go to `requests` (the settings manager); without it nothing is sent or counted.
    explicit ClientSettingsManager(SettingsRequests* requests = nullptr) : requests_(requests) {}

    void loadKeepMessageHistory(bool& field);
    void loadEnableSound(bool& field);
    void loadEnableScreenshotCapture(bool& field);
    // Store a new value; a version other than 0 raises the entry's version. True when stored.
    bool saveKeepMessageHistory(bool& field, bool value, uint32_t version);
    bool saveEnableSound(bool& field, bool value, uint32_t version);
    bool saveEnableScreenshotCapture(bool& field, bool value, uint32_t version);

    // Asks for the entries newer than the versions held (300).
    void requestUserDataList(uint32_t knownListVersion);
    void addUserDataQuery(unsigned id, boost::shared_ptr<ZefData::UserDataListGetRequest> request);
    // Uploads the settings in which `edited` differs from `settings`; the snapshot and the store
    // change only when the server accepts (applyUserDataSetReply).
    void saveToServer(Data::SettingsInfo& settings, boost::shared_ptr<Data::SettingsInfo> edited);
    // True when the snapshot changed.
    bool applyUserDataList(Data::SettingsInfo& settings, boost::shared_ptr<ZefData::UserDataListGetReply> reply,
                           boost::shared_ptr<ZefData::UserDataListGetRequest> request);
    bool applyUserDataSetReply(Data::SettingsInfo& settings, boost::shared_ptr<ZefData::UserDataSetReply> reply,
                               boost::shared_ptr<ZefData::UserDataSetRequest> request);
    // Stores `version` under `kind` only when it is greater than the one held.
    void updateListVersionIfNewer(unsigned kind, unsigned version);
    // After an accepted save: stores `version` under `kind` only when it is the one right after
    // the one held. A greater step means the list changed in between (on another client while
    // this one was away) and is left to the next refresh, which then fetches the list.
    void updateListVersionIfNext(unsigned kind, unsigned version);

    // Own uploads of 301 sent and not ended yet; lowered by the settings manager's reply handler,
    // which every upload reaches once.
    uint32_t pendingUploads = 0;

private:
    void loadSwitch(uint32_t id, bool& field);
    bool saveSwitch(uint32_t id, bool& field, bool value, uint32_t version);
    // The saver of one entry; an id that is none of the three is skipped.
    void saveEntry(Data::SettingsInfo& settings, uint32_t id, bool value, uint32_t version, bool& changed);

    SettingsRequests* requests_;
};

}  // namespace ZefCore
