#pragma once

#include <boost/shared_ptr.hpp>

namespace ZefData {
class UserDataListGetRequest;
class UserDataSetRequest;
class UserSettingSetRequest;
}  // namespace ZefData

namespace ZefCore {

// Where the settings parts hand their requests: the settings manager, whose reply handlers end
// each of them once (reply, error, unparsable reply, time-out, refused send, lost connection).
// Nothing here is called back from inside a send.
class SettingsRequests {
public:
    virtual ~SettingsRequests() = default;
    virtual void sendUserSettingListGet() = 0;
    virtual void sendUserSettingSet(boost::shared_ptr<ZefData::UserSettingSetRequest> request) = 0;
    virtual void sendUserDataListGet(boost::shared_ptr<ZefData::UserDataListGetRequest> request) = 0;
    virtual void sendUserDataSet(boost::shared_ptr<ZefData::UserDataSetRequest> request) = 0;
};

}  // namespace ZefCore
