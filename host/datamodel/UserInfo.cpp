#include "host/datamodel/UserInfo.h"

#include <algorithm>

#include "schema/ZefData.pb.h"

namespace Data {

void UserInfo::setInfo(const UserInfo& other, bool withStatus) {
    if (other.complete) {
        uid = other.uid;
        name = other.name;
        profileText1 = other.profileText1;
        avatarName = other.avatarName;
        basicVersion = other.basicVersion;
        complete = true;
    }
    if (other.hasZefInfo) {
        signature = other.signature;
        zefVersion = other.zefVersion;
        hasZefInfo = true;
        zefRefreshed = zefRefreshed || other.zefRefreshed;
    }
    if (other.hasFullInfo) {
        profileNumber = other.profileNumber;
        profileText2 = other.profileText2;
        profileText3 = other.profileText3;
        hasFullInfo = true;
    }
    if (other.buddy) {
        remarkName = other.remarkName;
        buddyValue = other.buddyValue;
        buddy = true;
    }
    if (withStatus) {
        status = other.status;
        pcAppStatuses = other.pcAppStatuses;
        otherAppStatuses = other.otherAppStatuses;
    }
}

void UserInfo::setInfo(const ZefData::UserFullInfo& info) {
    if (info.has_basic_info()) {
        const ZefData::UserBasicInfo& basic = info.basic_info();
        uid = basic.uid();
        name = basic.user_name();
        profileText1 = basic.profile_text1();
        avatarName = basic.avatar();
        basicVersion = basic.info_version();
        complete = true;
    }
    if (info.has_zef_info()) {
        const ZefData::UserZefInfo& zef = info.zef_info();
        signature = zef.signature();
        zefVersion = zef.info_version();
        hasZefInfo = true;
        zefRefreshed = true;
    }
    profileNumber = info.profile_number();
    profileText2 = info.profile_text2();
    profileText3 = info.profile_text3();
    hasFullInfo = true;
}

void UserInfo::addUserPcAppStatus(const boost::shared_ptr<UserAppStatus>& status) {
    if (!status) return;
    for (auto& entry : pcAppStatuses) {
        if (entry && entry->appId == status->appId) {
            entry = status;
            return;
        }
    }
    pcAppStatuses.push_back(status);
}

void UserInfo::removeUserPcAppStatus(uint32_t appId) {
    pcAppStatuses.erase(std::remove_if(pcAppStatuses.begin(), pcAppStatuses.end(),
                                       [appId](const boost::shared_ptr<UserAppStatus>& entry) {
                                           return !entry || entry->appId == appId;
                                       }),
                        pcAppStatuses.end());
}

}  // namespace Data
