#pragma once

#include <cstdint>

#include <boost/shared_ptr.hpp>

namespace Data {
class UserInfo;
}  // namespace Data
namespace ZefData {
class UserAccountingInfo;
class SuspiciousUserLoginInfo;
}  // namespace ZefData

namespace ZefCore {

// The own user record and its status stack.
class IMyInfoManager {
public:
    virtual ~IMyInfoManager() = default;

    // The signed-in user's id and status; an id of 0 changes nothing.
    virtual void setLoginData(uint64_t uid, uint32_t status) = 0;
    virtual void initFromDatabase() = 0;
    // False while my uid is 0.
    virtual bool getMyUid(uint64_t& uid) = 0;
    // A fresh copy of my record; false while it is not complete.
    virtual bool getMyUserInfo(boost::shared_ptr<Data::UserInfo>& out) = 0;
    // Asks the server for the own account information.
    virtual void sendUserAccountInfoGetRequest() = 0;
    virtual void setMyAccountingInfo(const ZefData::UserAccountingInfo& info) = 0;
    // Keeps the pointer it is given; the caller hands a copy of its own.
    virtual void setSuspiciousLoginInfo(const boost::shared_ptr<ZefData::SuspiciousUserLoginInfo>& info) = 0;
};

}  // namespace ZefCore
