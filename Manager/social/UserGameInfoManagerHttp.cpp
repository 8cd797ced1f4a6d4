// The game table's side: the application-list service.
#include <boost/algorithm/string/predicate.hpp>

#include "Manager/social/UserGameInfoManager.h"
#include "host/basekit/Clock.h"
#include "host/datamodel/HttpPacketCreator.h"
#include "runtime/net/WebApiNames.h"
#include "runtime/task/ThreadCheck.h"
#include "runtime/task/TrackedTask.h"

namespace ZefCore {

void UserGameInfoManager::sendAppLiteInfoListRequest(const std::vector<unsigned>& gameIds) {
    if (Framework::moveToLogicThread(callbacks_, this, &UserGameInfoManager::sendAppLiteInfoListRequest, gameIds)) {
        return;
    }
    Framework::assertOnLogicThread();
    const uint32_t now = static_cast<uint32_t>(Clock::wallSeconds());
    std::vector<unsigned> sendList;
    {
        std::lock_guard<std::mutex> lock(appListMutex_);
        for (unsigned gameId : gameIds) {
            auto last = appListRequestTimes_.find(gameId);
            if (last != appListRequestTimes_.end() && static_cast<uint32_t>(last->second + refreshInterval_) > now) {
                continue;
            }
            appListRequestTimes_[gameId] = now;
            sendList.push_back(gameId);
        }
    }
    if (sendList.empty()) return;
    boost::shared_ptr<ZefData::AppLiteInfoListRequest> request = Data::HttpPacketCreator::createAppLiteInfoListRequest();
    for (unsigned gameId : sendList) request->addAppId(gameId);
    sendHttpRequest(WebApi::kAppLiteInfoList, std::string(), request);
}

void UserGameInfoManager::onHttpReply(const std::string& /*apiName*/, unsigned /*status*/,
                                      boost::shared_ptr<ZefData::BaseHttpPacket> /*request*/,
                                      const std::string& /*body*/) {}

}  // namespace ZefCore
