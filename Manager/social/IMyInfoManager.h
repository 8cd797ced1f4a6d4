#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>

#include <boost/shared_ptr.hpp>

#include "host/datamodel/DataFwd.h"

namespace ZefData {
class SuspiciousUserLoginInfo;
class UserAccountingInfo;
}  // namespace ZefData

#include <boost/shared_ptr.hpp>

namespace Data {
class UserInfo;
}  // namespace Data
namespace ZefData {
class UserAccountingInfo;
class SuspiciousUserLoginInfo;
}  // namespace ZefData

#include "host/datamodel/DataFwd.h"

namespace ZefCore {

// The signed-in user's own record, Kez and accounting records and presence status. Sibling
// modules call through this table, so the order of the operations is fixed. Getters run on the
// caller's thread under the manager's lock and hand out fresh copies; getMyUid calls nothing
// else and may be called under another manager's lock.
class IMyInfoManager {
public:
    virtual ~IMyInfoManager() = default;

    // Loads my record from the database and announces it whole.
    virtual void initFromDatabase() = 0;
    // False while no uid is known.
    virtual bool getMyUid(uint64_t& uid) = 0;
    // Left unchanged while no uid is known.
    virtual void getMyDisplayName(std::string& name) = 0;
    // False while no uid is known.
    virtual bool getMyStatus(unsigned& status) = 0;
    // False until my record holds its basic part.
    virtual bool getMyUserInfo(boost::shared_ptr<Data::UserInfo>& out) = 0;
    virtual bool getMyAccountingInfo(boost::shared_ptr<Data::UserAccountingInfo>& out) = 0;
    virtual bool getMyKezInfo(boost::shared_ptr<Data::UserKezInfo>& out) = 0;
    // When the profile may next be changed, seconds since 1970; 0 while no Kez record is known.
    virtual int64_t getNextChangeTime() = 0;
    // My avatar's local file; false while no uid is known.
    virtual bool getMyAvatarPath(std::wstring& path) = 0;
    virtual unsigned getStatusBeforeOffline() = 0;
    virtual bool getAccountInfoFlag() = 0;
    // Asks the server for the own account information; answers what the send answered.
    virtual bool sendUserAccountInfoGetRequest() = 0;
    virtual bool canUploadSticker() = 0;
    // The kept pointer itself (empty when none was set).
    virtual void getSuspiciousLoginInfo(boost::shared_ptr<ZefData::SuspiciousUserLoginInfo>& out) = 0;
    // The signed-in user's id and status; an id of 0 changes nothing.
    virtual void setLoginData(uint64_t uid, uint32_t status) = 0;
    virtual void setMyAccountingInfo(const ZefData::UserAccountingInfo& info) = 0;
    virtual void setSuspiciousLoginInfo(const boost::shared_ptr<ZefData::SuspiciousUserLoginInfo>& info) = 0;
    // The user's chosen status; moves to the logic thread.
    virtual void setMyStatus(unsigned status) = 0;
    // Asks the server to change the profile fields that differ from my record; my record
    // changes only with the reply. Moves to the logic thread.
    virtual void updateMyUserInfo(boost::shared_ptr<Data::UserInfo> info) = 0;
};

}  // namespace ZefCore
