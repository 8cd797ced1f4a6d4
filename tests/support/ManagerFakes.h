#pragma once

// One recording fake per manager interface, registered under the manager's real key so that the
// code under test finds it through its typed getter. Every creation and call lands in one shared
// Journal, in the order it happened, with whether it ran on the logic thread.
//
// Use these instead of a fake of one's own: an interface that gains operations gains their
// recording overrides here, in the same change.
//
//     ZefTest::Journal journal;
//     auto handle = ZefTest::registerFake<ZefTest::TagManagerFake>(journal);
//     ...  // code under test calls getTagManager()->initFromDatabase()
//     EXPECT_EQ(journal.entries(), (std::vector<std::string>{"new Tag", "Tag.initFromDatabase"}));

#include <boost/make_shared.hpp>
#include <json/value.h>
#include <map>
#include <unordered_map>
#include <utility>
#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/autotask/IAutoTaskManager.h"
#include "host/basekit/TaskPool.h"
#include "host/datamodel/TagInfo.h"
#include "host/datamodel/TokenInfo.h"
#include "host/datamodel/UserInfo.h"
#include "host/linkhub/Keys.h"
#include "host/linkhub/ObjBase.h"
#include "host/net/IZefNetworkManager.h"
#include "Manager/account/ILoginHistoryManager.h"
#include "Manager/account/ILoginManager.h"
#include "Manager/account/IModuleSwitchManager.h"
#include "Manager/account/IRegionManager.h"
#include "Manager/account/ISessionManager.h"
#include "Manager/account/ISettingsManager.h"
#include "Manager/account/IVersionControlManager.h"
#include "Manager/media/IAvatarManager.h"
#include "Manager/media/IFileTransHelper.h"
#include "Manager/media/ISoundManager.h"
#include "Manager/media/IThemeManager.h"
#include "Manager/media/IVoiceEngineManager.h"
#include "Manager/media/IVoiceOverlayConfigManager.h"
#include "Manager/social/IDiscussionAvatarManager.h"
#include "Manager/social/IDiscussionManager.h"
#include "Manager/social/IMyInfoManager.h"
#include "Manager/social/ITagManager.h"
#include "Manager/social/IUserGameInfoManager.h"
#include "Manager/social/IUserInfoManager.h"
#include "Manager/updates/IAppUpdateManager.h"
#include "Manager/updates/IStatsManager.h"
#include "Manager/updates/IUpdateCheckManager.h"
#include "runtime/ThreadNames.h"
#include "runtime/router/INetworkRouterManager.h"
#include "schema/ZefData.pb.h"

namespace ZefTest {

// What the fakes record: "new <Name>" for each creation, "<Name>.<operation>" for each call.
class Journal {
public:
    void add(const std::string& entry) {
        const bool logic = ZefTaskManager::TaskPool::getInstance()->IsInThread(ZEF_THREADNAME_COMMON_LOGIC);
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back(entry);
        if (!logic) offLogicThread_.push_back(entry);
    }
    std::vector<std::string> entries() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }
    std::vector<std::string> offLogicThread() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return offLogicThread_;
    }
    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.clear();
        offLogicThread_.clear();
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
    std::vector<std::string> offLogicThread_;
};

// A fake's link to the journal under its name.
struct Recorder {
    Recorder(Journal& j, std::string n) : journal(j), name(std::move(n)) { journal.add("new " + name); }
    void call(const std::string& op) const { journal.add(name + "." + op); }
    Journal& journal;
    std::string name;
};

// The key and journal name of each fake; registerFake() uses them.
#define ZEF_FAKE_TRAITS(Fake, Interface, KeyValue, Name) \
    static constexpr const wchar_t* kKey = KeyValue;     \
    static constexpr const char* kName = Name;           \
    using InterfaceType = Interface;

// --- Module managers ---------------------------------------------------------------------------

class MyInfoManagerFake : public ZefCore::IMyInfoManager {
public:
    ZEF_FAKE_TRAITS(MyInfoManagerFake, ZefCore::IMyInfoManager, Keys::kMyInfoManager, "MyInfo")
    MyInfoManagerFake(Journal& j, const std::string& name = kName) : rec(j, name) {}
    void setLoginData(uint64_t uid, uint32_t status) override {
        rec.call("setLoginData(" + std::to_string(uid) + "," + std::to_string(status) + ")");
    }
    void initFromDatabase() override { rec.call("initFromDatabase"); }
    bool getMyUid(uint64_t& uid) override {
        rec.call("getMyUid");
        if (myUid == 0) return false;
        uid = myUid;
        return true;
    }
    bool getMyUserInfo(boost::shared_ptr<Data::UserInfo>& out) override {
        rec.call("getMyUserInfo");
        if (!myRecord) return false;
        out = boost::make_shared<Data::UserInfo>(*myRecord);
        return true;
    }
    void sendUserAccountInfoGetRequest() override { rec.call("sendUserAccountInfoGetRequest"); }
    void setMyAccountingInfo(const ZefData::UserAccountingInfo& info) override {
        rec.call("setMyAccountingInfo");
        accountingInfo = info;
    }
    void setSuspiciousLoginInfo(const boost::shared_ptr<ZefData::SuspiciousUserLoginInfo>& info) override {
        rec.call("setSuspiciousLoginInfo");
        suspiciousLoginInfo = info;
    }
    Recorder rec;
    uint64_t myUid = 0;                          // getMyUid fails while 0
    boost::shared_ptr<Data::UserInfo> myRecord;  // getMyUserInfo fails while empty
    ZefData::UserAccountingInfo accountingInfo;
    boost::shared_ptr<ZefData::SuspiciousUserLoginInfo> suspiciousLoginInfo;
};

class NetworkRouterManagerFake : public ZefCore::INetworkRouterManager {
public:
    ZEF_FAKE_TRAITS(NetworkRouterManagerFake, ZefCore::INetworkRouterManager, Keys::kNetworkRouterManager,
                    "NetworkRouter")
    NetworkRouterManagerFake(Journal& j, const std::string& name = kName) : rec(j, name) {}
    void registerSyncRequestNode(ZefCore::SyncHandlerPtr) override { rec.call("registerSyncRequestNode"); }
    void unregisterSyncRequestNode(ZefCore::SyncHandlerPtr) override { rec.call("unregisterSyncRequestNode"); }
    Recorder rec;
};

class LoginManagerFake : public ZefCore::ILoginManager {
public:
    ZEF_FAKE_TRAITS(LoginManagerFake, ZefCore::ILoginManager, Keys::kLoginManager, "Login")
    LoginManagerFake(Journal& j, const std::string& name = kName) : rec(j, name) {}
    bool getLoginUid(uint64_t& uid, uint32_t& status) override {
        rec.call("getLoginUid");
        if (knownUid == 0) return false;
        uid = knownUid;
        status = knownStatus;
        return true;
    }
    Recorder rec;
    uint64_t knownUid = 1234567;
    uint32_t knownStatus = 2;
};

class SessionManagerFake : public ZefCore::ISessionManager {
public:
    ZEF_FAKE_TRAITS(SessionManagerFake, ZefCore::ISessionManager, Keys::kSessionManager, "Session")
    SessionManagerFake(Journal& j, const std::string& name = kName) : rec(j, name) {}
    void initFromDatabase() override { rec.call("initFromDatabase"); }
    void sendTokenRequests() override { rec.call("sendTokenRequests"); }
    // Answers with the token setSessionToken gave; fails while it is empty. Guarded, so a test
    // may change it while other threads ask.
    bool getSessionToken(boost::shared_ptr<Data::TokenInfo>& out, unsigned appId) override {
        rec.call("getSessionToken(" + std::to_string(appId) + ")");
        std::lock_guard<std::mutex> lock(tokenMutex_);
        if (sessionToken_.empty()) return false;
        out = boost::make_shared<Data::TokenInfo>(0, sessionToken_, 0);
        return true;
    }
    void updateShortTermLoginToken() override { rec.call("updateShortTermLoginToken"); }
    void setSessionToken(const std::string& token) {
        std::lock_guard<std::mutex> lock(tokenMutex_);
        sessionToken_ = token;
    }
    Recorder rec;

private:
    std::mutex tokenMutex_;
    std::string sessionToken_;
};

class VersionControlManagerFake : public ZefCore::IVersionControlManager {
public:
    ZEF_FAKE_TRAITS(VersionControlManagerFake, ZefCore::IVersionControlManager, Keys::kVersionControlManager,
                    "VersionControl")
    VersionControlManagerFake(Journal& j, const std::string& name = kName) : rec(j, name) {}
    void requestLoginInfo() override { rec.call("requestLoginInfo"); }
    void initFromDatabase() override { rec.call("initFromDatabase"); }
    unsigned getListVersion(unsigned kind) override {
        rec.call("getListVersion(" + std::to_string(kind) + ")");
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = versions.find(kind);
        return it == versions.end() ? 0 : it->second;
    }
    void setListVersion(unsigned kind, unsigned version) override {
        rec.call("setListVersion(" + std::to_string(kind) + "," + std::to_string(version) + ")");
        putListVersion(kind, version);
    }
    bool getListVersionInfo(int kind, uint64_t id, boost::shared_ptr<Data::ListVersionInfo>& out) override {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = records.find({kind, kind == 1 ? 0 : id});
        if (it == records.end()) return false;
        out = boost::make_shared<Data::ListVersionInfo>(it->second);
        return true;
    }
    void setListVersionInfo(int kind, uint64_t id, boost::shared_ptr<Data::ListVersionInfo> record) override {
        if (!record) return;
        std::lock_guard<std::mutex> lock(mutex_);
        Data::ListVersionInfo copy = *record;
        copy.kind = kind;
        copy.id = kind == 1 ? 0 : id;
        records[{kind, copy.id}] = copy;
    }
    void removeListVersionInfo(int kind, uint64_t id) override {
        std::lock_guard<std::mutex> lock(mutex_);
        records.erase({kind, kind == 1 ? 0 : id});
    }

    // For the test: a stored plain version without a journal entry, and all of them.
    void putListVersion(unsigned kind, unsigned version) {
        std::lock_guard<std::mutex> lock(mutex_);
        versions[kind] = version;
    }
    std::map<unsigned, unsigned> listVersions() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return versions;
    }
    Recorder rec;
    std::map<unsigned, unsigned> versions;
    std::map<std::pair<int, uint64_t>, Data::ListVersionInfo> records;

private:
    mutable std::mutex mutex_;
};

class SettingsManagerFake : public ZefCore::ISettingsManager {
public:
    ZEF_FAKE_TRAITS(SettingsManagerFake, ZefCore::ISettingsManager, Keys::kSettingsManager, "Settings")
    SettingsManagerFake(Journal& j, const std::string& name = kName) : rec(j, name) {}
    void loadSettings() override { rec.call("loadSettings"); }
    void requestServerSettings() override { rec.call("requestServerSettings"); }
    void requestClientSettings(unsigned knownVersion) override {
        rec.call("requestClientSettings(" + std::to_string(knownVersion) + ")");
    }
    void reloadRegion() override { rec.call("reloadRegion"); }
    bool autoUpdateAppsBehaviour() override {
        rec.call("autoUpdateAppsBehaviour");
        return settings.autoUpdateApp;
    }
    boost::shared_ptr<Data::SettingsInfo> getSettings() override {
        rec.call("getSettings");
        return boost::make_shared<Data::SettingsInfo>(settings);
    }
    void saveSettings(boost::shared_ptr<Data::SettingsInfo> edited) override {
        rec.call("saveSettings");
        if (edited) settings = *edited;
    }
    bool getDefaultFileSaveDir(std::string& dir) override {
        rec.call("getDefaultFileSaveDir");
        dir = settings.defaultFileSaveDir;
        return settings.promptBeforeSavingFile;
    }
    Recorder rec;
    Data::SettingsInfo settings;
};

class LoginHistoryManagerFake : public ZefCore::ILoginHistoryManager {
public:
    ZEF_FAKE_TRAITS(LoginHistoryManagerFake, ZefCore::ILoginHistoryManager, Keys::kLoginHistoryManager,
                    "LoginHistory")
    LoginHistoryManagerFake(Journal& j, const std::string& name = kName) : rec(j, name) {}
    bool isPersonalPC() override { return personal; }
    Recorder rec;
    bool personal = true;
};

class RegionManagerFake : public ZefCore::IRegionManager {
public:
    ZEF_FAKE_TRAITS(RegionManagerFake, ZefCore::IRegionManager, Keys::kRegionManager, "Region")
    RegionManagerFake(Journal& j, const std::string& name = kName) : rec(j, name) {}
    void getRegionList(std::vector<std::string>& out) override {
        rec.call("getRegionList");
        out.insert(out.end(), regions.begin(), regions.end());
    }
    void getMainRegionList(std::vector<std::string>& out) override {
        rec.call("getMainRegionList");
        out.insert(out.end(), mainRegions.begin(), mainRegions.end());
    }
    void getOtherRegionList(std::vector<std::string>& out) override {
        rec.call("getOtherRegionList");
        for (const auto& r : regions)
            if (std::find(mainRegions.begin(), mainRegions.end(), r) == mainRegions.end()) out.push_back(r);
    }
    bool isMainRegion(const std::string& code) override {
        rec.call("isMainRegion " + code);
        return std::find(mainRegions.begin(), mainRegions.end(), code) != mainRegions.end();
    }
    bool isValidRegion(const std::string& code) override {
        rec.call("isValidRegion " + code);
        return code == "ZZ" || std::find(regions.begin(), regions.end(), code) != regions.end();
    }
    Recorder rec;
    std::vector<std::string> regions;
    std::vector<std::string> mainRegions;
};

class ModuleSwitchManagerFake : public ZefCore::IModuleSwitchManager {
public:
    ZEF_FAKE_TRAITS(ModuleSwitchManagerFake, ZefCore::IModuleSwitchManager, Keys::kModuleSwitchManager,
                    "ModuleSwitch")
    ModuleSwitchManagerFake(Journal& j, const std::string& name = kName) : rec(j, name) {}
    bool isModuleEnabled(const std::string& module) override {
        rec.call("isModuleEnabled " + module);
        return std::find(blocked.begin(), blocked.end(), module) == blocked.end();
    }
    Recorder rec;
    std::vector<std::string> blocked;
};

// Managers whose interface so far is initFromDatabase() alone.
#define ZEF_DATABASE_LOADED_FAKE(Fake, Interface, KeyValue, Name)           \
    class Fake : public ZefCore::Interface {                              \
    public:                                                               \
        ZEF_FAKE_TRAITS(Fake, ZefCore::Interface, KeyValue, Name)          \
        Fake(Journal& j, const std::string& name = kName) : rec(j, name) {} \
        void initFromDatabase() override { rec.call("initFromDatabase"); } \
        Recorder rec;                                                     \
    };
ZEF_DATABASE_LOADED_FAKE(UserGameInfoManagerFake, IUserGameInfoManager, Keys::kUserGameInfoManager, "UserGameInfo")
#undef ZEF_DATABASE_LOADED_FAKE

// The cache holds the records put with putUser(); its getters answer from them under
// `cacheMutex`, which a test may hold to stand for the cache's own work under its lock.
class UserInfoManagerFake : public ZefCore::IUserInfoManager {
public:
    ZEF_FAKE_TRAITS(UserInfoManagerFake, ZefCore::IUserInfoManager, Keys::kUserInfoManager, "UserInfo")
    UserInfoManagerFake(Journal& j, const std::string& name = kName) : rec(j, name) {}
    void initFromDatabase() override { rec.call("initFromDatabase"); }
    void sendBuddyInfoListGetRequest() override { rec.call("sendBuddyInfoListGetRequest"); }
    void updateAllBuddyZefInfo() override { rec.call("updateAllBuddyZefInfo"); }
    bool getUserInfo(uint64_t uid, boost::shared_ptr<Data::UserInfo>& out) override {
        rec.call("getUserInfo(" + std::to_string(uid) + ")");
        std::lock_guard<std::mutex> lock(cacheMutex);
        const auto it = users_.find(uid);
        if (it == users_.end() || !it->second.complete) return false;
        out = boost::make_shared<Data::UserInfo>(it->second);
        return true;
    }
    bool isBuddy(uint64_t uid) override {
        rec.call("isBuddy(" + std::to_string(uid) + ")");
        std::lock_guard<std::mutex> lock(cacheMutex);
        const auto it = users_.find(uid);
        return it != users_.end() && it->second.isBuddy();
    }

    // For the test: a complete record of `uid`, a buddy's or not; forget one.
    void putUser(uint64_t uid, bool buddy) {
        Data::UserInfo user;
        user.uid = uid;
        user.complete = true;
        user.buddy = buddy;
        std::lock_guard<std::mutex> lock(cacheMutex);
        users_[uid] = user;
    }
    void removeUser(uint64_t uid) {
        std::lock_guard<std::mutex> lock(cacheMutex);
        users_.erase(uid);
    }
    Recorder rec;
    std::mutex cacheMutex;

private:
    std::map<uint64_t, Data::UserInfo> users_;  // guarded by cacheMutex
};

class TagManagerFake : public ZefCore::ITagManager {
public:
    ZEF_FAKE_TRAITS(TagManagerFake, ZefCore::ITagManager, Keys::kTagManager, "Tag")
    TagManagerFake(Journal& j, const std::string& name = kName) : rec(j, name) {}
    void initFromDatabase() override { rec.call("initFromDatabase"); }
    void syncTagList(unsigned tagListVersion, unsigned tagRelationVersion) override {
        rec.call("syncTagList(" + std::to_string(tagListVersion) + "," + std::to_string(tagRelationVersion) + ")");
    }
    void syncTagBuddyList(unsigned tagRelationVersion) override {
        rec.call("syncTagBuddyList(" + std::to_string(tagRelationVersion) + ")");
    }
    bool hasTagName(const std::string& name) override {
        rec.call("hasTagName(" + name + ")");
        return false;
    }
    void getTagList(std::vector<boost::shared_ptr<Data::TagInfo>>&, bool withBuddyCount) override {
        rec.call(std::string("getTagList(") + (withBuddyCount ? "true" : "false") + ")");
    }
    bool getTagInfo(uint64_t tagId, boost::shared_ptr<Data::TagInfo>&, bool withBuddyCount) override {
        rec.call("getTagInfo(" + std::to_string(tagId) + "," + (withBuddyCount ? "true" : "false") + ")");
        return false;
    }
    void getUserIdsWithTag(uint64_t tagId, std::vector<uint64_t>&) override {
        rec.call("getUserIdsWithTag(" + std::to_string(tagId) + ")");
    }
    void getBuddiesWithTag(uint64_t tagId, std::vector<boost::shared_ptr<Data::UserInfo>>&) override {
        rec.call("getBuddiesWithTag(" + std::to_string(tagId) + ")");
    }
    void getTagsOfUser(uint64_t uid, std::vector<boost::shared_ptr<Data::TagInfo>>&) override {
        rec.call("getTagsOfUser(" + std::to_string(uid) + ")");
    }
    bool doesUserHaveTag(uint64_t uid, uint64_t tagId) override {
        rec.call("doesUserHaveTag(" + std::to_string(uid) + "," + std::to_string(tagId) + ")");
        return false;
    }
    bool doesTagHaveUser(uint64_t tagId, uint64_t uid) override {
        rec.call("doesTagHaveUser(" + std::to_string(tagId) + "," + std::to_string(uid) + ")");
        return false;
    }
    bool addTag(const std::string& name) override {
        rec.call("addTag(" + name + ")");
        return true;
    }
    bool renameTag(uint64_t tagId, const std::string& name) override {
        rec.call("renameTag(" + std::to_string(tagId) + "," + name + ")");
        return true;
    }
    void removeTags(const std::vector<uint64_t>& tagIds) override { rec.call("removeTags(" + ids(tagIds) + ")"); }
    void addTagsForUser(uint64_t uid, std::vector<uint64_t> tagIds) override {
        rec.call("addTagsForUser(" + std::to_string(uid) + "," + ids(tagIds) + ")");
    }
    void removeTagsForUser(uint64_t uid, std::vector<uint64_t> tagIds) override {
        rec.call("removeTagsForUser(" + std::to_string(uid) + "," + ids(tagIds) + ")");
    }
    void removeAllTagsForUser(uint64_t uid) override { rec.call("removeAllTagsForUser(" + std::to_string(uid) + ")"); }
    void updateUsersForTag(uint64_t tagId, std::vector<uint64_t> uids) override {
        rec.call("updateUsersForTag(" + std::to_string(tagId) + "," + ids(uids) + ")");
    }
    void removeUsersFromTag(uint64_t tagId, std::vector<uint64_t> uids) override {
        rec.call("removeUsersFromTag(" + std::to_string(tagId) + "," + ids(uids) + ")");
    }
    Recorder rec;

private:
    // "[1 2 3]"
    static std::string ids(const std::vector<uint64_t>& values) {
        std::string text = "[";
        for (size_t i = 0; i < values.size(); ++i) text += (i ? " " : "") + std::to_string(values[i]);
        return text + "]";
    }
};

class DiscussionManagerFake : public ZefCore::IDiscussionManager {
public:
    ZEF_FAKE_TRAITS(DiscussionManagerFake, ZefCore::IDiscussionManager, Keys::kDiscussionManager, "Discussion")
    DiscussionManagerFake(Journal& j, const std::string& name = kName) : rec(j, name) {}
    void initFromDatabase() override { rec.call("initFromDatabase"); }
    // Journalled as "syncDiscussionIdList(id:version,...)" in ascending id order.
    void syncDiscussionIdList(const std::unordered_map<uint64_t, uint32_t>& infoVersions) override {
        std::map<uint64_t, uint32_t> ordered(infoVersions.begin(), infoVersions.end());
        std::string text;
        for (const auto& entry : ordered) {
            if (!text.empty()) text += ",";
            text += std::to_string(entry.first) + ":" + std::to_string(entry.second);
        }
        rec.call("syncDiscussionIdList(" + text + ")");
    }
    void queueDiscussionUidListGetRequest(uint64_t discussionId) override {
        rec.call("queueDiscussionUidListGetRequest(" + std::to_string(discussionId) + ")");
    }
    Recorder rec;
};

// Managers whose interface has no operation yet: the fake records its creation.
#define ZEF_CREATED_ONLY_FAKE(Fake, Interface, KeyValue, Name)              \
    class Fake : public ZefCore::Interface {                              \
    public:                                                               \
        ZEF_FAKE_TRAITS(Fake, ZefCore::Interface, KeyValue, Name)          \
        Fake(Journal& j, const std::string& name = kName) : rec(j, name) {} \
        Recorder rec;                                                     \
    };
ZEF_CREATED_ONLY_FAKE(SoundManagerFake, ISoundManager, Keys::kSoundManager, "Sound")
ZEF_CREATED_ONLY_FAKE(UpdateCheckManagerFake, IUpdateCheckManager, Keys::kUpdateCheckManager, "UpdateCheck")
ZEF_CREATED_ONLY_FAKE(DiscussionAvatarManagerFake, IDiscussionAvatarManager, Keys::kDiscussionAvatarManager,
                      "DiscussionAvatar")
ZEF_CREATED_ONLY_FAKE(ThemeManagerFake, IThemeManager, Keys::kSkinManager, "Theme")
ZEF_CREATED_ONLY_FAKE(AppUpdateManagerFake, IAppUpdateManager, Keys::kAppUpdateManager, "AppUpdate")
#undef ZEF_CREATED_ONLY_FAKE

// Hands out `user` as it stands; no token is fetched.
class FileTransHelperFake : public ZefCore::IFileTransHelper {
public:
    ZEF_FAKE_TRAITS(FileTransHelperFake, ZefCore::IFileTransHelper, Keys::kFileTransHelper, "FileTransHelper")
    FileTransHelperFake(Journal& j, const std::string& name = kName) : rec(j, name) {}
    const FileSender::UserInfo* getUser() override {
        rec.call("getUser");
        return &user;
    }
    void copyUser(FileSender::UserInfo& out) override {
        rec.call("copyUser");
        out = user;
    }
    Recorder rec;
    FileSender::UserInfo user{};
};

class AvatarManagerFake : public ZefCore::IAvatarManager {
public:
    ZEF_FAKE_TRAITS(AvatarManagerFake, ZefCore::IAvatarManager, Keys::kAvatarManager, "Avatar")
    AvatarManagerFake(Journal& j, const std::string& name = kName) : rec(j, name) {}
    void loadRecommendedAvatarCategories() override { rec.call("loadRecommendedAvatarCategories"); }
    void uninitialize() override { rec.call("uninitialize"); }
    Recorder rec;
};

class VoiceEngineManagerFake : public ZefCore::IVoiceEngineManager {
public:
    ZEF_FAKE_TRAITS(VoiceEngineManagerFake, ZefCore::IVoiceEngineManager, Keys::kVoiceEngineManager, "VoiceEngine")
    VoiceEngineManagerFake(Journal& j, const std::string& name = kName) : rec(j, name) {}
    void initialize() override { rec.call("initialize"); }
    Recorder rec;
};

class VoiceOverlayConfigManagerFake : public ZefCore::IVoiceOverlayConfigManager {
public:
    ZEF_FAKE_TRAITS(VoiceOverlayConfigManagerFake, ZefCore::IVoiceOverlayConfigManager, Keys::kVoiceOverlayManager,
                    "VoiceOverlay")
    VoiceOverlayConfigManagerFake(Journal& j, const std::string& name = kName) : rec(j, name) {}
    bool initFromFile() override {
        rec.call("initFromFile");
        return true;
    }
    bool initFromDatabase() override {
        rec.call("initFromDatabase");
        return true;
    }
    Recorder rec;
};

// Statistics: the journal gets only the store at shutdown; every record lands in `records()` as
// "index:type:value" (JSON records as their compact text). A record under another category or
// action than the expected ones (when set) is kept as "0:bad-category:<category>/<action>".
class StatsManagerFake : public ZefCore::IStatsManager {
public:
    ZEF_FAKE_TRAITS(StatsManagerFake, ZefCore::IStatsManager, Keys::kStatsManager, "Stats")
    StatsManagerFake(Journal& j, const std::string& name = kName) : rec(j, name) {}
    void recordJson(const Json::Value& record) override {
        Json::Value copy = record;
        const unsigned index = copy["index"].asUInt();
        copy.removeMember("category");
        copy.removeMember("action");
        copy.removeMember("index");
        std::string text;
        for (const std::string& key : copy.getMemberNames()) text += key + "=" + copy[key].asString() + ";";
        add(index, "json", text);
    }
    void recordInt(const std::string& c, const std::string& a, const unsigned& index, const int32_t& value) override {
        check(c, a);
        add(index, "int", std::to_string(value));
    }
    void recordBool(const std::string& c, const std::string& a, const unsigned& index, const bool& value) override {
        check(c, a);
        add(index, "bool", value ? "true" : "false");
    }
    void recordTimestamp(const std::string& c, const std::string& a, const unsigned& index,
                         const uint64_t& value) override {
        check(c, a);
        add(index, "timestamp", std::to_string(value));
    }
    void recordString(const std::string& c, const std::string& a, const unsigned& index, const std::string& value,
                      const unsigned& timestamp) override {
        check(c, a);
        add(index, "string", value + "@" + std::to_string(timestamp));
    }
    bool collectStats(std::vector<std::string>&) override {
        rec.call("collectStats");
        return false;
    }
    void restoreUnsentStats(const std::string&) override { rec.call("restoreUnsentStats"); }
    void storeUnsentStatsToDB() override { rec.call("storeUnsentStatsToDB"); }

    std::vector<std::string> records() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }
    Recorder rec;
    std::string expectedCategory;  // empty: any
    std::string expectedAction;

private:
    void check(const std::string& c, const std::string& a) {
        if ((!expectedCategory.empty() && c != expectedCategory) || (!expectedAction.empty() && a != expectedAction)) {
            add(0, "bad-category", c + "/" + a);
        }
    }
    void add(unsigned index, const std::string& type, const std::string& value) {
        std::lock_guard<std::mutex> lock(mutex_);
        records_.push_back(std::to_string(index) + ":" + type + ":" + value);
    }
    mutable std::mutex mutex_;
    std::vector<std::string> records_;
};

// --- Host services -----------------------------------------------------------------------------

class AutoTaskManagerFake : public AutoTask::IAutoTaskManager {
public:
    ZEF_FAKE_TRAITS(AutoTaskManagerFake, AutoTask::IAutoTaskManager, Keys::kAutoTaskManager, "AutoTask")
    AutoTaskManagerFake(Journal& j, const std::string& name = kName) : rec(j, name) {}
    boost::shared_ptr<void> registerTaskCreator(const std::string& name, AutoTask::AutoTaskCreator,
                                                unsigned interval) override {
        rec.call("registerTaskCreator(" + name + "," + std::to_string(interval) + ")");
        return boost::shared_ptr<void>();
    }
    bool unregisterTaskCreator(const std::string& name) override {
        rec.call("unregisterTaskCreator(" + name + ")");
        return true;
    }
    bool startTask(const std::string& name) override {
        rec.call("startTask(" + name + ")");
        return true;
    }
    bool configureTask(const std::string& name, unsigned interval) override {
        rec.call("configureTask(" + name + "," + std::to_string(interval) + ")");
        return true;
    }
    Recorder rec;
};

// The network manager without a network: sends are recorded (with their bodies) and succeed
// unless `sendsSucceed` is false; a test delivers replies, pushes and connection events to the
// registered handlers with deliver*(), on the calling thread (never from inside a send).
class ZefNetworkManagerFake : public Net::IZefNetworkManager {
public:
    ZEF_FAKE_TRAITS(ZefNetworkManagerFake, Net::IZefNetworkManager, Keys::kNetworkManager, "Network")
    struct Sent {
        unsigned command = 0;
        bool alt = false;
        unsigned long long context = 0;
        std::string body;
    };

    ZefNetworkManagerFake(Journal& j, const std::string& name = kName) : rec(j, name) {}

    void setServerAddresses(std::vector<std::string>) override { rec.call("setServerAddresses"); }
    void setConnectionKey(const uint32_t*) override { rec.call("setConnectionKey"); }
    bool connect() override {
        rec.call("connect");
        return true;
    }
    void disconnect() override { rec.call("disconnect"); }
    void onRelayData(const char*, unsigned length) override { rec.call("onRelayData(" + std::to_string(length) + ")"); }

    void addConnectionStatusListener(Net::ConnectionStatusListenerPtr listener) override { add(listeners_, listener); }
    void removeConnectionStatusListener(Net::ConnectionStatusListenerPtr listener) override {
        remove(listeners_, listener);
    }
    void addReplyHandler(Net::ReplyHandlerPtr handler) override { add(replyHandlers_, handler); }
    void removeReplyHandler(Net::ReplyHandlerPtr handler) override { remove(replyHandlers_, handler); }
    void addPushHandler(Net::PushHandlerPtr handler) override { add(pushHandlers_, handler); }
    void removePushHandler(Net::PushHandlerPtr handler) override { remove(pushHandlers_, handler); }

    bool sendRequestAlt(const unsigned& command, boost::shared_ptr<google::protobuf::MessageLite> message,
                        Net::StatusCallback, unsigned long long context) override {
        return send(command, true, context, message ? message->SerializeAsString() : std::string());
    }
    bool sendEmptyRequestAlt(const unsigned& command, Net::StatusCallback, unsigned long long context) override {
        return send(command, true, context, std::string());
    }
    bool sendRequest(const unsigned& command, boost::shared_ptr<google::protobuf::MessageLite> message,
                     Net::StatusCallback, unsigned long long context) override {
        return send(command, false, context, message ? message->SerializeAsString() : std::string());
    }
    bool sendEmptyRequest(const unsigned& command, Net::StatusCallback, unsigned long long context) override {
        return send(command, false, context, std::string());
    }

    void setC2CMessageRouter(std::shared_ptr<Net::IZefC2CMessageRouter>) override { rec.call("setC2CMessageRouter"); }
    void clearC2CMessageRouter(std::shared_ptr<Net::IZefC2CMessageRouter>) override {
        rec.call("clearC2CMessageRouter");
    }

    // --- For the test ---
    std::vector<Sent> sent() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }
    void deliverReply(unsigned command, unsigned result, unsigned long long context, const std::string& reply,
                      const std::string& request) {
        ZefData::ClientPacketHeader header;
        header.set_cmd(command);
        header.set_err(result);
        for (const auto& handler : snapshot(replyHandlers_)) {
            (*handler)(header, context, reply.data(), static_cast<unsigned>(reply.size()), request.data(),
                       static_cast<unsigned>(request.size()));
        }
    }
    void deliverPush(unsigned command, const std::string& body) {
        ZefData::ClientPacketHeader header;
        header.set_cmd(command);
        for (const auto& handler : snapshot(pushHandlers_)) {
            (*handler)(header, body.data(), static_cast<unsigned>(body.size()));
        }
    }
    void deliverStatus(Net::ConnectionStatus status) {
        for (const auto& listener : snapshot(listeners_)) (*listener)(1, status, Net::kMainConnection);
    }
    size_t handlerCount() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return replyHandlers_.size() + pushHandlers_.size() + listeners_.size();
    }

    Recorder rec;
    bool sendsSucceed = true;

private:
    // Delivery runs without the lock, on the test's thread; removal is not synchronised with a
    // delivery under way, so a test removes handlers only between deliveries.
    template <class Ptr>
    void add(std::vector<Ptr>& list, const Ptr& item) {
        std::lock_guard<std::mutex> lock(mutex_);
        list.push_back(item);
    }
    template <class Ptr>
    void remove(std::vector<Ptr>& list, const Ptr& item) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = list.begin(); it != list.end(); ++it) {
            if (*it == item) {
                list.erase(it);
                break;
            }
        }
    }
    template <class Ptr>
    std::vector<Ptr> snapshot(const std::vector<Ptr>& list) const {
        std::lock_guard<std::mutex> lock(mutex_);
        return list;
    }
    bool send(unsigned command, bool alt, unsigned long long context, std::string body) {
        rec.call(std::string(alt ? "sendRequestAlt(" : "sendRequest(") + std::to_string(command) + ")");
        std::lock_guard<std::mutex> lock(mutex_);
        sent_.push_back(Sent{command, alt, context, std::move(body)});
        return sendsSucceed;
    }

    mutable std::mutex mutex_;
    std::vector<Sent> sent_;
    std::vector<Net::ReplyHandlerPtr> replyHandlers_;
    std::vector<Net::PushHandlerPtr> pushHandlers_;
    std::vector<Net::ConnectionStatusListenerPtr> listeners_;
};

#undef ZEF_FAKE_TRAITS

// --- Registration ------------------------------------------------------------------------------

// Registers Fake under its interface's real key; each creation makes a new object that writes to
// `journal` under `name` (the fake's own name when empty); `made`, when given, collects them.
// Releasing the handle withdraws the key.
template <class Fake>
std::shared_ptr<void> registerFake(Journal& journal, const std::string& name = std::string(),
                                   std::vector<Fake*>* made = nullptr) {
    using Interface = typename Fake::InterfaceType;
    const std::string used = name.empty() ? std::string(Fake::kName) : name;
    return Framework::GetObjBase()->registerClass(
        Fake::kKey,
        [&journal, used, made]() -> void* {
            auto* fake = new Fake(journal, used);
            if (made) made->push_back(fake);
            return static_cast<Interface*>(fake);
        },
        [](void* p) { delete static_cast<Interface*>(p); });
}

}  // namespace ZefTest
