#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/shared_ptr.hpp>

#include "Manager/updates/IUpdateCheckManager.h"
#include "host/net/IZefNetworkManager.h"
#include "runtime/net/ZefTunnels.h"
#include "runtime/task/CallbackHolder.h"

namespace Data {
class FileVersionInfo;
}  // namespace Data

namespace ZefData {
class InitInfoGetReply;
class InitInfoGetRequest;
}  // namespace ZefData

namespace ZefCore {

// Tells the servers which client runs and learns from them the server addresses, the real
// region, the newest client and which data files are outdated.
class UpdateCheckManager : public IUpdateCheckManager, public Net::ZefC2STunnelBase<UpdateCheckManager> {
public:
    UpdateCheckManager();
    ~UpdateCheckManager() override;
    UpdateCheckManager(const UpdateCheckManager&) = delete;
    UpdateCheckManager& operator=(const UpdateCheckManager&) = delete;

    bool getUpdateInfo(unsigned& appVersion, unsigned& fileVersion,
                       std::unordered_map<unsigned, unsigned>& files) override;
    void sendInitInfoGetRequest() override;
    bool launchUpdater(bool pnot) override;

    void onC2SReply(const ZefData::ClientPacketHeader& header, unsigned long long context, const char* reply,
                    unsigned replyLength, const char* request, unsigned requestLength) override;

    void onInitInfoGetPacketStatus(unsigned command, unsigned reserved, Net::RequestStatus status,
                                   unsigned long long tries);
    void onInitInfoGetReply(unsigned command, unsigned result, unsigned serverTime, unsigned long long context,
                            boost::shared_ptr<ZefData::InitInfoGetReply> reply,
                            boost::shared_ptr<ZefData::InitInfoGetRequest> request);

    // (file id, version) in reply order, ids unique.
    using FileTable = std::vector<std::pair<unsigned, unsigned>>;

    // The reply's files, the first entry of each id, in reply order. Linear in the list.
    static FileTable offeredFiles(const ZefData::InitInfoGetReply& reply);
    // Fills updates with the offered files that the local records lack (version 0) or hold in an
    // older version (that version); the first record of an id counts. Linear in both lists.
    static void compareFileLists(const FileTable& offered, const std::vector<Data::FileVersionInfo>& local,
                                 std::unordered_map<unsigned, unsigned>& updates);

private:
    // True when latest is newer than the running client and its installer is not yet downloaded;
    // sets installerReady when it is.
    bool checkAppVersion(unsigned running, unsigned latest, bool& installerReady);
    // Fills updates with the files of the reply that the client lacks or has in an older version.
    bool checkFileList(const FileTable& offered, std::unordered_map<unsigned, unsigned>& updates);

    std::atomic<uint32_t> sendCount_{0};
    std::mutex mutex_;
    unsigned latestVersion_ = 0;
    unsigned highestFileVersion_ = 0;
    std::unordered_map<unsigned, unsigned> updateTable_;
    Framework::CallbackHolder callbacks_;
};

}  // namespace ZefCore
