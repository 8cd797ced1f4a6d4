#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include <boost/shared_ptr.hpp>

#include "Manager/account/IVersionControlManager.h"
#include "runtime/net/ZefTunnels.h"
#include "runtime/task/CallbackHolder.h"

namespace ZefData {
class EmptyPacket;
class LoginInfoGetReply;
}  // namespace ZefData

namespace ZefCore {

// Keeps the versions of the server lists the client caches, in memory and in the database, and
// hands each part of the login-information reply to the manager that owns it.
class VersionControlManager : public IVersionControlManager,
                              public Net::ZefC2STunnelBase<VersionControlManager> {
public:
    VersionControlManager();
    ~VersionControlManager() override;
    VersionControlManager(const VersionControlManager&) = delete;
    VersionControlManager& operator=(const VersionControlManager&) = delete;

    void requestLoginInfo() override;
    void initFromDatabase() override;
    unsigned getListVersion(unsigned kind) override;
    void setListVersion(unsigned kind, unsigned version) override;
    bool getListVersionInfo(int kind, uint64_t id, boost::shared_ptr<Data::ListVersionInfo>& out) override;
    void setListVersionInfo(int kind, uint64_t id, boost::shared_ptr<Data::ListVersionInfo> record) override;
    void removeListVersionInfo(int kind, uint64_t id) override;

    void onC2SReply(const ZefData::ClientPacketHeader& header, unsigned long long context, const char* reply,
                    unsigned replyLength, const char* request, unsigned requestLength) override;

    void onLoginInfoGetReply(unsigned command, unsigned result, unsigned serverTime, unsigned long long context,
                             boost::shared_ptr<ZefData::LoginInfoGetReply> reply,
                             boost::shared_ptr<ZefData::EmptyPacket> request);

private:
    using RecordKey = std::pair<int32_t, uint64_t>;  // kind (signed order), then id

    // The steps of the login-information reply, in the order they run.
    void applyRegion(const ZefData::LoginInfoGetReply& reply);
    void applyAccountingInfo(const ZefData::LoginInfoGetReply& reply);
    void applyServerSetting(const ZefData::LoginInfoGetReply& reply);
    void syncTagLists(const ZefData::LoginInfoGetReply& reply);
    void refreshMyFullInfo(const ZefData::LoginInfoGetReply& reply);
    void syncBuddyList(const ZefData::LoginInfoGetReply& reply);
    void syncServerSettings();
    void syncClientSettings(const ZefData::LoginInfoGetReply& reply);
    void syncDiscussions(const ZefData::LoginInfoGetReply& reply);
    void applySuspiciousLoginInfo(const ZefData::LoginInfoGetReply& reply);

    // The requests whose replies other managers handle (291 with the own-record context: the
    // my-info manager; 321: the user-information manager). Nothing here waits for them: only
    // their failures end here, with a line.
    template <class Reply, class Request>
    void onForwardedRequestFailed(unsigned command, unsigned result, unsigned serverTime, unsigned long long context,
                                  boost::shared_ptr<Reply> reply, boost::shared_ptr<Request> request);

    // Kind 1 (the buddy list) has one record, under id 0.
    static RecordKey keyOf(int kind, uint64_t id) { return RecordKey(kind, kind == 1 ? 0 : id); }

    std::mutex versionsMutex_;
    std::unordered_map<uint32_t, uint32_t> versions_;
    std::mutex recordsMutex_;
    std::map<RecordKey, Data::ListVersionInfo> records_;
    Framework::CallbackHolder callbacks_;
};

}  // namespace ZefCore
