#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "Manager/account/ClientSettingsManager.h"
#include "Manager/account/ISettingsManager.h"
#include "Manager/account/LocalSettingsManager.h"
#include "Manager/account/ServerSettingsManager.h"
#include "Manager/account/SettingsRequests.h"
#include "host/datamodel/SettingsInfo.h"
#include "runtime/net/ZefTunnels.h"
#include "runtime/router/ZefSyncRequestNodeBase.h"
#include "runtime/task/CallbackHolder.h"
#include "schema/ZefData.pb.h"

namespace ZefCore {

// The one snapshot of the signed-in user's settings, and the only way to read or change them.
// Each setting lives with one of three parts (server, client, local) that this manager owns and
// calls under its settings mutex. A save that changed the language or the web proxy switch ends
// the application as soon as none of this client's uploads is unanswered. Every upload ends once in
// its reply handler; one that got no answer (time-out, lost connection, refused send) counts as
// answered: its values stay on this machine and a restart that waited for it goes ahead.
//
// Locks: the settings mutex guards the snapshot and the parts; under it only the store, the
// database, network sends, the logger and the few manager calls that take only their own lock.
// Signals, the voice engine and the platform's quit come after it is released, so their handlers
// may call getSettings. Registry object, deleted through its interface.
class SettingsManager : public ISettingsManager,
                        public Net::ZefC2STunnelBase<SettingsManager>,
                        public ZefSyncRequestNodeBase<SettingsManager>,
                        private SettingsRequests {
public:
    SettingsManager();
    ~SettingsManager() override;
    SettingsManager(const SettingsManager&) = delete;
    SettingsManager& operator=(const SettingsManager&) = delete;

    // ISettingsManager
    void loadSettings() override;
    void requestServerSettings() override;
    void requestClientSettings(unsigned knownVersion) override;
    void reloadRegion() override;
    bool autoUpdateAppsBehaviour() override;
    boost::shared_ptr<Data::SettingsInfo> getSettings() override;
    void saveSettings(boost::shared_ptr<Data::SettingsInfo> edited) override;
    bool getDefaultFileSaveDir(std::string& dir) override;

    // Tunnel and node overrides (network and router threads).
    void onC2SReply(const ZefData::ClientPacketHeader& header, unsigned long long context, const char* reply,
                    unsigned replyLength, const char* request, unsigned requestLength) override;
    void onSyncRequest(const ZefData::ClientPacketHeader& header, const char* reply, unsigned replyLength,
                       const char* request, unsigned requestLength) override;

    // Typed handlers: each moves to the logic thread first.
    void onUserSettingListGetReply(unsigned command, unsigned result, unsigned serverTime, unsigned long long context,
                                   boost::shared_ptr<ZefData::UserSettingListGetReply> reply,
                                   boost::shared_ptr<ZefData::EmptyPacket> request);
    void onUserSettingSetReply(unsigned command, unsigned result, unsigned serverTime, unsigned long long context,
                               boost::shared_ptr<ZefData::UserSettingSetReply> reply,
                               boost::shared_ptr<ZefData::UserSettingSetRequest> request);
    void onUserDataListGetReply(unsigned command, unsigned result, unsigned serverTime, unsigned long long context,
                                boost::shared_ptr<ZefData::UserDataListGetReply> reply,
                                boost::shared_ptr<ZefData::UserDataListGetRequest> request);
    void onUserDataSetReply(unsigned command, unsigned result, unsigned serverTime, unsigned long long context,
                            boost::shared_ptr<ZefData::UserDataSetReply> reply,
                            boost::shared_ptr<ZefData::UserDataSetRequest> request);

private:
    // SettingsRequests: the parts' requests, sent tracked (may be called under the mutex).
    void sendUserSettingListGet() override;
    void sendUserSettingSet(boost::shared_ptr<ZefData::UserSettingSetRequest> request) override;
    void sendUserDataListGet(boost::shared_ptr<ZefData::UserDataListGetRequest> request) override;
    void sendUserDataSet(boost::shared_ptr<ZefData::UserDataSetRequest> request) override;

    // Called with the mutex held: true when the application is to end now.
    bool quitDue() const;
    // Outside the mutex: "AboutToQuit", then the platform's quit.
    static void quit();
    void announce(const boost::shared_ptr<Data::SettingsInfo>& copy);

    std::mutex mutex_;
    Data::SettingsInfo settings_;
    ServerSettingsManager server_{this};
    ClientSettingsManager client_{this};
    LocalSettingsManager local_;
    Framework::CallbackHolder callbacks_;
};

}  // namespace ZefCore
