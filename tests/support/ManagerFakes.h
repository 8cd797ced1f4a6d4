/*
 * Test doubles that stand in for the program's managers and write down what is asked of them. A
 * test owns one Journal and passes it to registerFake, which installs a factory under the
 * manager's key; when the object base runs that factory, the new fake journals its creation
 * through its Recorder and journals most later calls as text with their arguments. Answers come
 * from constants or from public fields that the test fills beforehand. The network fake also keeps
 * the sent requests and lets the test play the server. The Journal must outlive the registration
 * and the fakes, since both hold a reference to it.
 */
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
#include <functional>
#include <atomic>
#include <cstring>
#include <set>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "host/autotask/IAutoTaskManager.h"
#include "host/basekit/TaskPool.h"
#include "host/datamodel/ListVersionInfo.h"
#include "host/datamodel/TagInfo.h"
#include "host/datamodel/TokenInfo.h"
#include "host/datamodel/UserInfo.h"
#include "host/datamodel/UserKezInfo.h"
#include "host/datamodel/ZefStatsInfo.h"
#include "host/datamodel/LoginInfo.h"
#include "host/linkhub/Keys.h"
#include "host/linkhub/ObjBase.h"
#include "host/net/HandlerSet.h"
#include "host/net/IZefNetworkManager.h"
#include "host/siblings/ChatModuleStandIns.h"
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
#include "host/basekit/StringUtil.h"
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
    // The thread question is settled before the lock is taken, so the task pool is not called with
    // the journal's mutex held. Both lists are then extended under one lock, which makes
    // offLogicThread_ a subset of entries_ in the same relative order. An entry made on the logic
    // thread appears in entries() alone; one made elsewhere appears in both.
    void add(const std::string& entry) {
        const bool logic = ZefTaskManager::TaskPool::getInstance()->IsInThread(ZEF_THREADNAME_COMMON_LOGIC);
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back(entry);
        if (!logic) offLogicThread_.push_back(entry);
    }
    // Returns a copy taken under the lock, so a test can compare it while other threads go on
    // recording. It is a snapshot: calls recorded later do not show up in it.
    std::vector<std::string> entries() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }
    std::vector<std::string> offLogicThread() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return offLogicThread_;
    }
    // Empties both lists under one lock, so no reader sees an entry in one and not in the other.
    // It is handy after the set-up phase, when a test wants to compare only the calls that follow;
    // the "new ..." entries go as well.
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
    // The "new ..." entry is built from the member, because the parameter n has already been moved
    // from at this point. Since each fake builds its Recorder in its constructor, the creation
    // entry comes before any call on that object. With the name "Tag", construction writes "new
    // Tag" and call("initFromDatabase") writes "Tag.initFromDatabase".
    Recorder(Journal& j, std::string n) : journal(j), name(std::move(n)) { journal.add("new " + name); }
    void call(const std::string& op) const { journal.add(name + "." + op); }
    // Held by reference and not owned: the Journal has to live longer than every fake that writes
    // to it.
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
    void initFromDatabase() override { rec.call("initFromDatabase"); }
    // The call is journalled before the check, so a failed lookup leaves an entry too. While myUid
    // is 0 the answer is false and the caller's uid keeps its old value, which lets a test see
    // whether the caller relies on the out parameter after a failure.
    bool getMyUid(uint64_t& uid) override {
        rec.call("getMyUid");
        if (myUid == 0) return false;
        uid = myUid;
        return true;
    }
    void getMyDisplayName(std::string&) override { rec.call("getMyDisplayName"); }
    bool getMyStatus(unsigned& status) override {
        rec.call("getMyStatus");
        if (myUid == 0) return false;
        status = myStatus;
        return true;
    }
    // Hands out a fresh copy, so what the caller does to the record cannot change myRecord or the
    // answer to the next call. While myRecord is empty the call fails and leaves out untouched.
    bool getMyUserInfo(boost::shared_ptr<Data::UserInfo>& out) override {
        rec.call("getMyUserInfo");
        if (!myRecord) return false;
        out = boost::make_shared<Data::UserInfo>(*myRecord);
        return true;
    }
    bool getMyAccountingInfo(boost::shared_ptr<Data::UserAccountingInfo>&) override {
        rec.call("getMyAccountingInfo");
        return false;
    }
    bool getMyKezInfo(boost::shared_ptr<Data::UserKezInfo>& out) override {
        rec.call("getMyKezInfo");
        if (!myKez) return false;
        out = boost::make_shared<Data::UserKezInfo>(*myKez);
        return true;
    }
    int64_t getNextChangeTime() override {
        rec.call("getNextChangeTime");
        return nextChangeTime.load();
    }
    bool getMyAvatarPath(std::wstring&) override {
        rec.call("getMyAvatarPath");
        return false;
    }
    unsigned getStatusBeforeOffline() override {
        rec.call("getStatusBeforeOffline");
        return statusBeforeOffline;
    }
    bool getAccountInfoFlag() override {
        rec.call("getAccountInfoFlag");
        return true;
    }
    bool sendUserAccountInfoGetRequest() override {
        rec.call("sendUserAccountInfoGetRequest");
        return true;
    }
    bool canUploadSticker() override {
        rec.call("canUploadSticker");
        return false;
    }
    void getSuspiciousLoginInfo(boost::shared_ptr<ZefData::SuspiciousUserLoginInfo>&) override {
        rec.call("getSuspiciousLoginInfo");
    }
    // Only the journal learns of this call; myUid and myStatus stay as the test set them. After
    // setLoginData(7,1) the journal holds "MyInfo.setLoginData(7,1)", yet getMyUid still fails if
    // myUid is 0. A test that needs the uid to be known afterwards sets myUid itself.
    void setLoginData(uint64_t uid, uint32_t status) override {
        rec.call("setLoginData(" + std::to_string(uid) + "," + std::to_string(status) + ")");
    }
    // The value is kept in accountingInfo for the test to look at. getMyAccountingInfo does not
    // read it and goes on answering false.
    void setMyAccountingInfo(const ZefData::UserAccountingInfo& info) override {
        rec.call("setMyAccountingInfo");
        accountingInfo = info;
    }
    void setSuspiciousLoginInfo(const boost::shared_ptr<ZefData::SuspiciousUserLoginInfo>& info) override {
        rec.call("setSuspiciousLoginInfo");
        suspiciousLoginInfo = info;
    }
    // Journals the value without storing it: getMyStatus keeps answering from myStatus, which
    // belongs to the test.
    void setMyStatus(unsigned status) override { rec.call("setMyStatus(" + std::to_string(status) + ")"); }
    // Recorded; a copy of each record handed over is kept (updatedRecords()).
    void updateMyUserInfo(boost::shared_ptr<Data::UserInfo> info) override {
        rec.call("updateMyUserInfo");
        std::lock_guard<std::mutex> lock(updatedMutex_);
        // A null record is kept as a null element, so updatedRecords() has one element for each
        // completed call, and the positions match the journal when the calls come from one thread.
        // A real record is copied, because the caller may go on changing its own object after
        // handing it over. myRecord is not affected.
        updated_.push_back(info ? boost::make_shared<Data::UserInfo>(*info) : info);
    }
    // The vector is a copy but its pointers are shared with the fake, so changing a record through
    // the result changes what later calls return.
    std::vector<boost::shared_ptr<Data::UserInfo>> updatedRecords() const {
        std::lock_guard<std::mutex> lock(updatedMutex_);
        return updated_;
    }
    Recorder rec;
    std::atomic<uint64_t> myUid{0};              // getMyUid fails while 0
    std::atomic<unsigned> myStatus{0};           // what getMyStatus gives while a uid is known
    std::atomic<unsigned> statusBeforeOffline{0};
    std::atomic<int64_t> nextChangeTime{0};      // what getNextChangeTime answers
    boost::shared_ptr<Data::UserInfo> myRecord;  // getMyUserInfo fails while empty
    ZefData::UserAccountingInfo accountingInfo;
    boost::shared_ptr<ZefData::SuspiciousUserLoginInfo> suspiciousLoginInfo;
    // Empty: no Kez record received yet.
    boost::shared_ptr<Data::UserKezInfo> myKez;

private:
    mutable std::mutex updatedMutex_;
    std::vector<boost::shared_ptr<Data::UserInfo>> updated_;
};

// Registrations are only noted in the journal. The handler passed in is not kept, so this fake
// cannot route anything to it; a test can check that registering and unregistering took place and
// in which order.
class NetworkRouterManagerFake : public ZefCore::INetworkRouterManager {
public:
    ZEF_FAKE_TRAITS(NetworkRouterManagerFake, ZefCore::INetworkRouterManager, Keys::kNetworkRouterManager,
                    "NetworkRouter")
    NetworkRouterManagerFake(Journal& j, const std::string& name = kName) : rec(j, name) {}
    void registerSyncRequestNode(ZefCore::SyncHandlerPtr) override { rec.call("registerSyncRequestNode"); }
    void unregisterSyncRequestNode(ZefCore::SyncHandlerPtr) override { rec.call("unregisterSyncRequestNode"); }
    Recorder rec;
};

// Plays the login side without logging in: login() notes and copies the record but does not touch
// knownUid. getLoginUid therefore succeeds from the start with the preset uid 1234567 and status
// 2, and a test that wants the state before a login sets knownUid to 0. The records are guarded by
// mutex_; knownUid and knownStatus are not, so they are to be set before other threads use the
// fake.
class LoginManagerFake : public ZefCore::ILoginManager {
public:
    ZEF_FAKE_TRAITS(LoginManagerFake, ZefCore::ILoginManager, Keys::kLoginManager, "Login")
    LoginManagerFake(Journal& j, const std::string& name = kName) : rec(j, name) {}
    void setPreLoginReady(bool ready) override { rec.call(std::string("setPreLoginReady(") + (ready ? "1" : "0") + ")"); }
    // Recorded as "login(<account>,<login type>,<login mode>)"; the records are kept (logins()).
    void login(boost::shared_ptr<Data::LoginInfo> record) override {
        // A null record is journalled as "Login.login(null)" and then dropped. It is not added to
        // logins_, so logins() can be shorter than the number of login entries in the journal.
        if (!record) {
            rec.call("login(null)");
            return;
        }
        // An account "bob" with type 1 and mode 2 gives "Login.login(bob,1,2)". The entry is
        // written before mutex_ is taken, so this lock and the journal's lock are never held
        // together here.
        rec.call("login(" + record->account + "," + std::to_string(record->loginType) + "," +
                 std::to_string(record->loginMode) + ")");
        std::lock_guard<std::mutex> lock(mutex_);
        logins_.push_back(boost::make_shared<Data::LoginInfo>(*record));
    }
    void cancelLogin() override { rec.call("cancelLogin"); }
    void refreshCaptcha() override { rec.call("refreshCaptcha"); }
    // uid and status are written only on success; while knownUid is 0 both keep the caller's
    // values.
    bool getLoginUid(uint64_t& uid, uint32_t& status) override {
        rec.call("getLoginUid");
        if (knownUid == 0) return false;
        uid = knownUid;
        status = knownStatus;
        return true;
    }
    // Copies of the records handed to login, in order.
    std::vector<boost::shared_ptr<Data::LoginInfo>> logins() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return logins_;
    }
    Recorder rec;
    uint64_t knownUid = 1234567;
    uint32_t knownStatus = 2;

private:
    mutable std::mutex mutex_;
    std::vector<boost::shared_ptr<Data::LoginInfo>> logins_;
};

// Gives out one test-chosen session token and otherwise behaves like a session with nothing in it.
// The plain state questions (getLaunchFlag, getReconnectState, getCcu) answer a constant and leave
// no journal entry, so a test cannot count them and need not list them in its expected entries.
// The other overrides are journalled, with their app id or flag where they take one.
class SessionManagerFake : public ZefCore::ISessionManager {
public:
    ZEF_FAKE_TRAITS(SessionManagerFake, ZefCore::ISessionManager, Keys::kSessionManager, "Session")
    SessionManagerFake(Journal& j, const std::string& name = kName) : rec(j, name) {}
    void initFromDatabase() override { rec.call("initFromDatabase"); }
    void sendTokenRequests() override { rec.call("sendTokenRequests"); }
    // Answers with the token setSessionToken gave; fails while it is empty. Guarded, so a test
    // may change it while other threads ask.
    bool getSessionToken(boost::shared_ptr<Data::TokenInfo>& out, unsigned appId) override {
        // The app id shows up in the journal but does not select anything: one token serves every
        // app. The entry is made before the lock and before the emptiness check, so refused
        // requests are visible too.
        rec.call("getSessionToken(" + std::to_string(appId) + ")");
        std::lock_guard<std::mutex> lock(tokenMutex_);
        if (sessionToken_.empty()) return false;
        // A new object for each call, made while the lock is held so that setSessionToken cannot
        // change the string while it is being copied. A caller that keeps its TokenInfo keeps the
        // old token after the test sets another one.
        out = boost::make_shared<Data::TokenInfo>(0, sessionToken_, 0);
        return true;
    }
    void updateShortTermLoginToken() override { rec.call("updateShortTermLoginToken"); }
    bool getLaunchFlag() override { return false; }
    bool getSsoKey(boost::shared_ptr<Data::TokenInfo>&) override {
        rec.call("getSsoKey");
        return false;
    }
    bool getOAuthToken(boost::shared_ptr<Data::OAuthTokenInfo>&, unsigned appId, unsigned) override {
        rec.call("getOAuthToken(" + std::to_string(appId) + ")");
        return false;
    }
    void reconnectNow() override { rec.call("reconnectNow"); }
    unsigned getReconnectState() override { return 0; }
    void logout(bool flag) override { rec.call(std::string("logout(") + (flag ? "1" : "0") + ")"); }
    unsigned getCcu() override { return 0; }
    // Not part of the manager's interface and not journalled, so a test may change the token in
    // the middle of a run without disturbing the entries it compares. An empty string makes
    // getSessionToken fail again.
    void setSessionToken(const std::string& token) {
        std::lock_guard<std::mutex> lock(tokenMutex_);
        sessionToken_ = token;
    }
    Recorder rec;

private:
    std::mutex tokenMutex_;
    std::string sessionToken_;
};

// A small working store, unlike the fakes that answer constants: what is set can be read back.
// Plain versions are kept by kind, detailed records by the pair of kind and id. For kind 1 the id
// is replaced by 0 in every lookup, store and removal, so that kind has a single record whatever
// id the caller names. The interface's methods are journalled; the test's own put and read helpers
// are not.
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
        // An unknown kind answers 0, so the caller cannot tell "never stored" from "stored as 0".
        // A test that needs the difference looks into listVersions().
        return it == versions.end() ? 0 : it->second;
    }
    void setListVersion(unsigned kind, unsigned version) override {
        rec.call("setListVersion(" + std::to_string(kind) + "," + std::to_string(version) + ")");
        // putListVersion takes mutex_ itself. The mutex is not recursive, so it must not be held
        // here already, or the call would block on itself.
        putListVersion(kind, version);
    }
    bool getListVersionInfo(int kind, uint64_t id, boost::shared_ptr<Data::ListVersionInfo>& out) override {
        rec.call("getListVersionInfo(" + std::to_string(kind) + "," + std::to_string(id) + ")");
        std::lock_guard<std::mutex> lock(mutex_);
        // With kind 1 and id 42 the key is {1,0}; with kind 2 and id 42 it is {2,42}. The journal
        // entry above shows the id as the caller gave it, so a test can still check which id was
        // asked for.
        auto it = records.find({kind, kind == 1 ? 0 : id});
        if (it == records.end()) return false;
        out = boost::make_shared<Data::ListVersionInfo>(it->second);
        return true;
    }
    void setListVersionInfo(int kind, uint64_t id, boost::shared_ptr<Data::ListVersionInfo> record) override {
        // The entry carries the record's firstCounter as its third value, or "null" when there is
        // no record. It is built before the null check below, so a null record is visible in the
        // journal although it stores nothing and leaves an earlier record in place.
        rec.call("setListVersionInfo(" + std::to_string(kind) + "," + std::to_string(id) + "," +
                 (record ? std::to_string(record->firstCounter) : std::string("null")) + ")");
        if (!record) return;
        std::lock_guard<std::mutex> lock(mutex_);
        Data::ListVersionInfo copy = *record;
        // The arguments win over what the record says about itself, so the stored copy agrees with
        // its key. A record that claims kind 3 and id 9 but is stored with kind 2 and id 5 reads
        // back as kind 2, id 5. The caller's own object stays unchanged.
        copy.kind = kind;
        copy.id = kind == 1 ? 0 : id;
        records[{kind, copy.id}] = copy;
    }
    void removeListVersionInfo(int kind, uint64_t id) override {
        rec.call("removeListVersionInfo(" + std::to_string(kind) + "," + std::to_string(id) + ")");
        std::lock_guard<std::mutex> lock(mutex_);
        // Removing a record that is not there does nothing beyond the journal entry.
        records.erase({kind, kind == 1 ? 0 : id});
    }

    // For the test: a stored plain version without a journal entry, and all of them.
    void putListVersion(unsigned kind, unsigned version) {
        std::lock_guard<std::mutex> lock(mutex_);
        versions[kind] = version;
    }
    void putListVersionInfo(const Data::ListVersionInfo& record) {
        std::lock_guard<std::mutex> lock(mutex_);
        // Here the key comes from the record's own fields, and the record is kept just as given.
        // For kind 1 the key's id is 0 while the stored record keeps the id the test gave it. An
        // earlier record under the same key is replaced.
        records[{record.kind, record.kind == 1 ? 0 : record.id}] = record;
    }
    // For a test's checks, so it leaves no journal entry. The out pointer may be null when only
    // the presence matters, and it is not written when no record is found.
    bool hasRecord(int kind, uint64_t id, Data::ListVersionInfo* out = nullptr) const {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = records.find({kind, kind == 1 ? 0 : id});
        if (it == records.end()) return false;
        if (out) *out = it->second;
        return true;
    }
    void plantRecord(const Data::ListVersionInfo& info) { putListVersionInfo(info); }
    std::map<unsigned, unsigned> listVersions() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return versions;
    }
    Recorder rec;
    // The methods reach both maps under mutex_, which is private. Direct access from a test is
    // therefore for times when no other thread uses the fake; otherwise go through the put
    // helpers, hasRecord and listVersions().
    std::map<unsigned, unsigned> versions;
    std::map<std::pair<int, uint64_t>, Data::ListVersionInfo> records;

private:
    mutable std::mutex mutex_;
};

// Holds one settings object that the test fills and the code under test can replace with
// saveSettings. Reading after saving gives the saved values back as a new copy. The requests to
// load, reload or fetch from a server are only journalled and change nothing, and there is no
// lock, so the test must not edit settings while another thread reads them.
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
        // Lets a test try out a caller that gets no settings at all; the request is journalled all
        // the same.
        if (noSnapshot) return nullptr;
        return boost::make_shared<Data::SettingsInfo>(settings);
    }
    void saveSettings(boost::shared_ptr<Data::SettingsInfo> edited) override {
        rec.call("saveSettings");
        // A null argument is journalled but leaves the current settings alone. Otherwise the whole
        // object is overwritten, so fields the caller did not mean to change must have come from
        // an earlier getSettings.
        if (edited) settings = *edited;
    }
    bool getDefaultFileSaveDir(std::string& dir) override {
        rec.call("getDefaultFileSaveDir");
        // The directory is written in both cases: the return value is the prompt-before-saving
        // setting and not a sign of success. A false result therefore still comes with a usable
        // dir value.
        dir = settings.defaultFileSaveDir;
        return settings.promptBeforeSavingFile;
    }
    Recorder rec;
    Data::SettingsInfo settings;
    // Set: getSettings hands out no snapshot.
    bool noSnapshot = false;
};

// Presents a machine with an empty login history: the list getters leave the caller's vectors as
// they are, nothing has expired and there is no automatic login. Of the two remember-password
// questions, rememberPasswordBehaviour is journalled and canRememberPassword is not, though both
// answer from the same field. How often isPersonalPC was asked is counted apart from the journal.
class LoginHistoryManagerFake : public ZefCore::ILoginHistoryManager {
public:
    ZEF_FAKE_TRAITS(LoginHistoryManagerFake, ZefCore::ILoginHistoryManager, Keys::kLoginHistoryManager,
                    "LoginHistory")
    LoginHistoryManagerFake(Journal& j, const std::string& name = kName) : rec(j, name) {}
    void getLoginHistoryInfoList(std::vector<boost::shared_ptr<Data::LoginHistoryInfo>>&) override {
        rec.call("getLoginHistoryInfoList");
    }
    void getLoginInfoList(std::vector<boost::shared_ptr<Data::LoginInfo>>&) override { rec.call("getLoginInfoList"); }
    void removeLoginInfo(uint64_t uid) override { rec.call("removeLoginInfo(" + std::to_string(uid) + ")"); }
    bool isExpired(int64_t) override { return false; }
    bool isPersonalPC() override {
        ++personalAsked;
        return personal;
    }
    bool canRememberPassword(unsigned) override { return remembered; }
    bool rememberPasswordBehaviour(uint64_t uid) override {
        rec.call("rememberPasswordBehaviour(" + std::to_string(uid) + ")");
        return remembered;
    }
    bool canAutoLogin(unsigned) override { return false; }
    bool autoLoginBehaviour(uint64_t) override { return false; }
    Recorder rec;
    bool personal = true;
    std::atomic<int> personalAsked{0};  // not journalled: callers ask it under their own locks
    // What both remember-password slots answer.
    std::atomic<bool> remembered{false};
};

// Answers from two lists the test fills. The lists are independent: a main region that is missing
// from regions is still reported as main, but it is not valid. The three list getters append to
// the caller's vector and do not clear it, so a vector that is used again keeps its earlier
// contents.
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
        // The other regions are those in regions that mainRegions does not name, in the order of
        // regions. With regions SG, TW, US and main region SG, the result is TW, US.
        for (const auto& r : regions)
            if (std::find(mainRegions.begin(), mainRegions.end(), r) == mainRegions.end()) out.push_back(r);
    }
    bool isMainRegion(const std::string& code) override {
        rec.call("isMainRegion " + code);
        return std::find(mainRegions.begin(), mainRegions.end(), code) != mainRegions.end();
    }
    bool isValidRegion(const std::string& code) override {
        rec.call("isValidRegion " + code);
        // "ZZ" is accepted without being listed, even when regions is empty. isMainRegion makes no
        // such exception, and the list getters do not add it.
        return code == "ZZ" || std::find(regions.begin(), regions.end(), code) != regions.end();
    }
    Recorder rec;
    std::vector<std::string> regions;
    std::vector<std::string> mainRegions;
};

// Works as a block list: a module is enabled unless its exact name is in blocked, so with an empty
// list every module is on. Each question is journalled with the module's name, for example
// "ModuleSwitch.isModuleEnabled chat", with a space and no brackets.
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

// Every operation is recorded with its arguments; getters answer from `users` (a plain map, no
// parts or flags judged beyond `complete` and `buddy`) and leave outs untouched otherwise.
// getUserInfo and isBuddy take `cacheMutex`, which a test may hold to stand for the cache's own
// work under its lock; putUser and removeUser change `users` under it.
class UserInfoManagerFake : public ZefCore::IUserInfoManager {
public:
    ZEF_FAKE_TRAITS(UserInfoManagerFake, ZefCore::IUserInfoManager, Keys::kUserInfoManager, "UserInfo")
    UserInfoManagerFake(Journal& j, const std::string& name = kName) : rec(j, name) {}

    void initFromDatabase() override { rec.call("initFromDatabase"); }
    void sendBuddyInfoListGetRequest() override { rec.call("sendBuddyInfoListGetRequest"); }
    void updateAllBuddyZefInfo() override { rec.call("updateAllBuddyZefInfo"); }
    uint64_t findUidByName(const std::string& name) override {
        rec.call("findUidByName(" + name + ")");
        const Data::UserInfo* user = byName(name);
        // A record that exists but is not complete counts as unknown here and gives 0, the same
        // answer as for a missing name. getUidByName differs: it hands out the uid of an
        // incomplete record as well.
        return user && user->complete ? user->uid : 0;
    }
    bool hasUserInfo(uint64_t uid) override {
        rec.call("hasUserInfo(" + std::to_string(uid) + ")");
        const Data::UserInfo* user = find(uid);
        return user && user->complete;
    }
    bool getUserInfoByName(const std::string& name, boost::shared_ptr<Data::UserInfo>& out) override {
        rec.call("getUserInfoByName(" + name + ")");
        const Data::UserInfo* user = byName(name);
        if (!user || !user->complete) return false;
        out = boost::make_shared<Data::UserInfo>(*user);
        return true;
    }
    bool getUserInfo(uint64_t uid, boost::shared_ptr<Data::UserInfo>& out) override {
        rec.call("getUserInfo(" + std::to_string(uid) + ")");
        // Taken after the journal entry, so while a test holds cacheMutex it can already see in
        // the journal that another thread has asked and is now waiting. The thread that holds the
        // mutex must not call this method itself, since the mutex is not recursive.
        std::lock_guard<std::mutex> lock(cacheMutex);
        const Data::UserInfo* user = find(uid);
        if (!user || !user->complete) return false;
        // The copy is made before the lock goes, because user points into the map and removeUser
        // could erase that entry as soon as the mutex is free.
        out = boost::make_shared<Data::UserInfo>(*user);
        return true;
    }
    // Differs from getUserInfo in two ways: an incomplete record is handed out too, and cacheMutex
    // is not taken. A user with complete set to false fails getUserInfo and succeeds here. No
    // refresh is requested.
    bool getUserInfoWithRefresh(uint64_t uid, boost::shared_ptr<Data::UserInfo>& out) override {
        rec.call("getUserInfoWithRefresh(" + std::to_string(uid) + ")");
        const Data::UserInfo* user = find(uid);
        if (!user) return false;
        out = boost::make_shared<Data::UserInfo>(*user);
        return true;
    }
    bool hasUserKezInfo(uint64_t uid) override {
        rec.call("hasUserKezInfo(" + std::to_string(uid) + ")");
        return false;
    }
    bool getUserKezInfo(uint64_t uid, boost::shared_ptr<Data::UserKezInfo>&) override {
        rec.call("getUserKezInfo(" + std::to_string(uid) + ")");
        return false;
    }
    bool getUidByName(const std::string& name, uint64_t& uid) override {
        rec.call("getUidByName(" + name + ")");
        const Data::UserInfo* user = byName(name);
        if (!user) return false;
        uid = user->uid;
        return true;
    }
    bool getDisplayName(uint64_t uid, std::string& name) override {
        rec.call("getDisplayName(" + std::to_string(uid) + ")");
        const Data::UserInfo* user = find(uid);
        if (!user) return false;
        name = user->getDisplayName();
        return true;
    }
    bool getUserStatus(uint64_t uid, unsigned& status) override {
        rec.call("getUserStatus(" + std::to_string(uid) + ")");
        const Data::UserInfo* user = find(uid);
        if (!user) return false;
        status = user->status;
        return true;
    }
    bool getUserAvatarPath(uint64_t uid, std::wstring&) override {
        rec.call("getUserAvatarPath(" + std::to_string(uid) + ")");
        return false;
    }
    bool getDisplayUserAppStatusList(uint64_t uid, unsigned maxCount,
                                     std::vector<boost::shared_ptr<Data::UserAppStatus>>&, bool& inVoiceRoom,
                                     ZefCore::TalkRoomKey&, std::string&) override {
        rec.call("getDisplayUserAppStatusList(" + std::to_string(uid) + "," + std::to_string(maxCount) + ")");
        // Written although the call fails; the other out parameters keep the caller's values.
        inVoiceRoom = false;
        return false;
    }
    bool getUserLastStartAppId(uint64_t uid, unsigned&) override {
        rec.call("getUserLastStartAppId(" + std::to_string(uid) + ")");
        return false;
    }
    bool getBuddyRecommendList(uint64_t& stamp,
                               std::vector<boost::shared_ptr<Data::UserBuddyRecommendInfo>>&) override {
        // The stamp is journalled with the value the caller passed in, and it is not advanced.
        rec.call("getBuddyRecommendList(" + std::to_string(stamp) + ")");
        return false;
    }
    bool isBuddy(uint64_t uid) override {
        rec.call("isBuddy(" + std::to_string(uid) + ")");
        std::lock_guard<std::mutex> lock(cacheMutex);
        const Data::UserInfo* user = find(uid);
        return user && user->isBuddy();
    }
    bool isOnline(uint64_t uid) override {
        rec.call("isOnline(" + std::to_string(uid) + ")");
        const Data::UserInfo* user = find(uid);
        return user && user->isOnline();
    }
    // Starts from an empty vector and adds a separate copy of each buddy's record, in ascending
    // uid order because users is an ordered map. Incomplete records are included when they are
    // buddies. getNonBuddyUserList below appends to what the vector already holds.
    void getBuddyList(std::vector<boost::shared_ptr<Data::UserInfo>>& out) override {
        rec.call("getBuddyList");
        out.clear();
        for (const auto& entry : users)
            if (entry.second.isBuddy()) out.push_back(boost::make_shared<Data::UserInfo>(entry.second));
    }
    void getOnlineBuddyList(std::vector<boost::shared_ptr<Data::UserInfo>>& out) override {
        rec.call("getOnlineBuddyList");
        out.clear();
        for (const auto& entry : users)
            if (entry.second.isBuddy() && entry.second.isOnline())
                out.push_back(boost::make_shared<Data::UserInfo>(entry.second));
    }
    void getNonBuddyUserList(std::vector<boost::shared_ptr<Data::UserInfo>>& out) override {
        rec.call("getNonBuddyUserList");
        for (const auto& entry : users)
            if (!entry.second.isBuddy()) out.push_back(boost::make_shared<Data::UserInfo>(entry.second));
    }
    bool getBuddyKezInfoList(std::vector<boost::shared_ptr<Data::UserKezInfo>>&) override {
        rec.call("getBuddyKezInfoList");
        // Reports success while adding nothing, so the caller takes the path of a buddy list
        // without any Kez records and not the path of a failed read.
        return true;
    }
    void searchUsers(const std::string& text, std::vector<uint64_t>& out, bool buddiesOnly) override {
        rec.call("searchUsers(" + text + "," + (buddiesOnly ? "buddies" : "all") + ")");
        // Whether a text matches is decided by UserInfo itself, so a search follows the real
        // matching rules on the test's records. Uids are appended in ascending order to whatever
        // out already holds, and incomplete records take part as well.
        for (const auto& entry : users)
            if ((!buddiesOnly || entry.second.isBuddy()) && entry.second.isMatchedWithSearchText(text))
                out.push_back(entry.first);
    }
    void queryUserInfo(const std::string& text, unsigned queryType) override {
        rec.call("queryUserInfo(" + text + "," + std::to_string(queryType) + ")");
    }
    // This and the other changing operations are journalled only; users stays as it was. After
    // deleteBuddy(5) the getters still report user 5 as a buddy until the test changes the map.
    void renameBuddy(uint64_t uid, const std::string& name) override {
        rec.call("renameBuddy(" + std::to_string(uid) + "," + name + ")");
    }
    void deleteBuddy(uint64_t uid) override { rec.call("deleteBuddy(" + std::to_string(uid) + ")"); }
    void requestBuddyAdd(uint64_t uid, const std::vector<uint64_t>& ids, const std::string& text,
                         const std::string& text2) override {
        // The ids are joined by commas with no brackets around them. With uid 5, ids 6 and 7 and
        // the texts "hi" and "there", the entry reads "UserInfo.requestBuddyAdd(5,6,7,hi,there)";
        // an empty id list leaves two commas side by side.
        rec.call("requestBuddyAdd(" + std::to_string(uid) + "," + joined(ids) + "," + text + "," + text2 + ")");
    }
    void sendUpdateUserBasicInfoListRequest(const std::vector<uint64_t>& uids) override {
        rec.call("sendUpdateUserBasicInfoListRequest(" + joined(uids) + ")");
    }
    void sendUpdateUserZefInfoListRequest(const std::vector<uint64_t>& uids) override {
        rec.call("sendUpdateUserZefInfoListRequest(" + joined(uids) + ")");
    }
    void sendUpdateUserFullInfoListRequest(const std::vector<uint64_t>& uids) override {
        rec.call("sendUpdateUserFullInfoListRequest(" + joined(uids) + ")");
    }
    void sendUpdateUserKezInfoListRequest(const std::vector<uint64_t>& uids) override {
        rec.call("sendUpdateUserKezInfoListRequest(" + joined(uids) + ")");
    }

    // For the test: a complete record of `uid`, a buddy's or not; forget one.
    void putUser(uint64_t uid, bool buddy) {
        // The record is built before the lock is taken, and it replaces any earlier one for this
        // uid, including a name or status set there. Only uid, complete and buddy are filled in; a
        // test that needs more fields writes its own record into users.
        Data::UserInfo user;
        user.uid = uid;
        user.complete = true;
        user.buddy = buddy;
        std::lock_guard<std::mutex> lock(cacheMutex);
        users[uid] = user;
    }
    void removeUser(uint64_t uid) {
        std::lock_guard<std::mutex> lock(cacheMutex);
        users.erase(uid);
    }

    Recorder rec;
    // Public so that a test can hold it and make getUserInfo and isBuddy wait. The remaining
    // getters read users without it, so the map must not change while one of them may be running.
    std::mutex cacheMutex;
    // The users the getters know, by uid; set before the code under test runs.
    std::map<uint64_t, Data::UserInfo> users;

private:
    // Returns a pointer into the map, or null when the uid is unknown. It stays valid until that
    // entry is erased; other insertions and removals do not move it. The method takes no lock, so
    // a caller that needs cacheMutex must hold it from before this call until it has finished with
    // the pointer.
    const Data::UserInfo* find(uint64_t uid) const {
        const auto it = users.find(uid);
        return it == users.end() ? nullptr : &it->second;
    }
    const Data::UserInfo* byName(const std::string& name) const {
        // An empty name finds nobody, so records that were put in without a name are not matched
        // by accident. When several users share a name, the one with the lowest uid is returned,
        // because the map is walked in key order.
        if (name.empty()) return nullptr;
        for (const auto& entry : users)
            if (entry.second.name == name) return &entry.second;
        return nullptr;
    }
    // "5,6"
    static std::string joined(const std::vector<uint64_t>& uids) {
        std::string text;
        for (uint64_t uid : uids) text += (text.empty() ? "" : ",") + std::to_string(uid);
        return text;
    }
};

// Keeps no tags at all. The questions answer false or leave the caller's lists as they are, while
// addTag and renameTag answer true as if the request had been accepted. After addTag("work") a
// call to hasTagName("work") therefore still gives false, and a test checks the effect through the
// journal. Lists of ids are written in square brackets, so addTagsForUser for user 5 with tags 1
// and 2 becomes "Tag.addTagsForUser(5,[1 2])".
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
        // Spaces inside the brackets keep the list apart from the commas between arguments. An
        // empty list gives "[]", so a call with no ids is still plain to see.
        std::string text = "[";
        for (size_t i = 0; i < values.size(); ++i) text += (i ? " " : "") + std::to_string(values[i]);
        return text + "]";
    }
};

// Game information: every call is recorded with its arguments; the getters answer false or
// nothing, except isGameDisplayable, which answers `displayable` (true unless a test sets it) or
// the entry of `displayableById` for that id.
class UserGameInfoManagerFake : public ZefCore::IUserGameInfoManager {
public:
    ZEF_FAKE_TRAITS(UserGameInfoManagerFake, ZefCore::IUserGameInfoManager, Keys::kUserGameInfoManager,
                    "UserGameInfo")
    UserGameInfoManagerFake(Journal& j, const std::string& name = kName) : rec(j, name) {}
    void uninit() override { rec.call("uninit"); }
    void initFromDatabase() override { rec.call("initFromDatabase"); }
    bool getUserRecentGameList(uint64_t uid,
                               std::vector<boost::shared_ptr<Data::UserRecentGameListInfo>>&) override {
        rec.call("getUserRecentGameList(" + std::to_string(uid) + ")");
        return false;
    }
    bool getUserGameInfo(uint64_t uid, unsigned gameId, boost::shared_ptr<Data::UserGameInfo>&) override {
        rec.call("getUserGameInfo(" + std::to_string(uid) + "," + std::to_string(gameId) + ")");
        return false;
    }
    bool getGameInfoList(const std::vector<ZefCore::GameInfoEntry>& games,
                         std::vector<std::wstring>& iconPaths) override {
        std::string ids;
        for (const ZefCore::GameInfoEntry& entry : games) ids += (ids.empty() ? "" : ",") + std::to_string(entry.gameId);
        rec.call("getGameInfoList(" + ids + ")");
        // Gives one empty path for each game asked about, so the caller can use the same index in
        // both vectors. Earlier contents of iconPaths are replaced. Two games 10 and 20 give two
        // empty strings and the entry "UserGameInfo.getGameInfoList(10,20)".
        iconPaths.assign(games.size(), std::wstring());
        return true;
    }
    bool getGameName(unsigned gameId, std::string& name) override {
        rec.call("getGameName(" + std::to_string(gameId) + ")");
        // Success with an empty name: the caller meets a game that is known but has no name, and
        // an old value in its string is not taken for the answer.
        name.clear();
        return true;
    }
    bool refreshGameInfoIfExpired(unsigned gameId, bool checkIcon) override {
        rec.call("refreshGameInfoIfExpired(" + std::to_string(gameId) + "," + (checkIcon ? "true" : "false") + ")");
        // Guards the answer sets only; the journal entry is already written by then. A test that
        // changes expiredIds during a run takes the same mutex.
        std::lock_guard<std::mutex> lock(answersMutex);
        // Asking does not use up the answer: an id stays expired for every later call until the
        // test removes it from the set. checkIcon is journalled but does not affect the result.
        return expiredIds.count(gameId) != 0;
    }
    bool isGameDisplayable(unsigned gameId) override {
        rec.call("isGameDisplayable(" + std::to_string(gameId) + ")");
        std::lock_guard<std::mutex> lock(answersMutex);
        auto found = displayableById.find(gameId);
        // An entry for the id goes before the general answer. With displayable true and
        // displayableById holding 7 as false, game 7 is refused and game 8 is allowed; with
        // displayable false, an entry of true lets a single game through.
        return found != displayableById.end() ? found->second : displayable;
    }
    Recorder rec;
    // Answers of isGameDisplayable; set them before the code under test runs, or under the lock.
    std::mutex answersMutex;
    bool displayable = true;
    std::map<unsigned, bool> displayableById;
    // Games whose information refreshGameInfoIfExpired reports as being fetched.
    std::set<unsigned> expiredIds;
};

// Notes which sound was asked for and plays nothing. The file name is converted from wide
// characters to UTF-8 because journal entries are narrow strings, and a null pointer is written as
// "null" and not passed to the conversion.
class SoundManagerFake : public ZefCore::ISoundManager {
public:
    ZEF_FAKE_TRAITS(SoundManagerFake, ZefCore::ISoundManager, Keys::kSoundManager, "Sound")
    SoundManagerFake(Journal& j, const std::string& name = kName) : rec(j, name) {}
    void playSound(const wchar_t* file) override {
        rec.call("playSound(" + (file ? ZefUtils::WideToUtf8(file) : std::string("null")) + ")");
    }
    void playMessageSound() override { rec.call("playMessageSound"); }
    void playNudgeSound() override { rec.call("playNudgeSound"); }
    void playJoinSound() override { rec.call("playJoinSound"); }
    Recorder rec;
};

// Records every call with its id ("Theme.setSelectedTheme(12)"); `themes` answers the reads and
// setSelectedTheme changes `selected` when the id is listed.
class ThemeManagerFake : public ZefCore::IThemeManager {
public:
    ZEF_FAKE_TRAITS(ThemeManagerFake, ZefCore::IThemeManager, Keys::kSkinManager, "Theme")
    ThemeManagerFake(Journal& j, const std::string& name = kName) : rec(j, name) {}
    void init() override { rec.call("init"); }
    int getSelectedThemeId() override {
        rec.call("getSelectedThemeId");
        return selected;
    }
    // Answers from the same field as getSelectedThemeId, so a theme counts as applied the moment
    // it is selected. The fake has no state in which the two differ.
    int getAppliedThemeId() override {
        rec.call("getAppliedThemeId");
        return selected;
    }
    // Gives the first listed theme with this id. When there is none, the answer is false and out
    // keeps its contents.
    bool getThemeInfo(int id, ThemeInfo& out) override {
        rec.call("getThemeInfo(" + std::to_string(id) + ")");
        for (const ThemeInfo& theme : themes) {
            if (theme.id != id) continue;
            out = theme;
            return true;
        }
        return false;
    }
    void getThemeList(std::vector<ThemeInfo>& out) override {
        rec.call("getThemeList");
        out = themes;
    }
    // Journals the image path and does not add to themes. A later setSelectedTheme for the new
    // theme has an effect only if the test has listed it.
    void addCustomTheme(const ThemeInfo& info) override {
        rec.call("addCustomTheme(" + ZefUtils::WideToUtf8(info.imagePath) + ")");
    }
    void setSelectedTheme(int id) override {
        rec.call("setSelectedTheme(" + std::to_string(id) + ")");
        // An id that is not in themes is journalled but leaves selected as it was. With themes 1
        // and 12 listed, setSelectedTheme(12) changes the selection to 12 and setSelectedTheme(5)
        // after that leaves it at 12.
        for (const ThemeInfo& theme : themes) {
            if (theme.id == id) selected = id;
        }
    }
    void refreshTheme(int id) override { rec.call("refreshTheme(" + std::to_string(id) + ")"); }
    Recorder rec;
    std::vector<ThemeInfo> themes;
    // Theme 1 is selected from the start even though themes is empty, so getSelectedThemeId
    // answers 1 while getThemeInfo(1) fails until the test lists that theme.
    int selected = 1;
};

// Records every call with its main arguments ("Discussion.leaveDiscussion(7)"); reads answer as
// if nothing were cached.
class DiscussionManagerFake : public ZefCore::IDiscussionManager {
public:
    ZEF_FAKE_TRAITS(DiscussionManagerFake, ZefCore::IDiscussionManager, Keys::kDiscussionManager, "Discussion")
    using Infos = std::vector<boost::shared_ptr<Data::DiscussionInfo>>;
    DiscussionManagerFake(Journal& j, const std::string& name = kName) : rec(j, name) {}
    void initFromDatabase() override { rec.call("initFromDatabase"); }
    bool isReady() override {
        rec.call("isReady");
        return false;
    }
    void syncDiscussionIdList(const std::unordered_map<uint64_t, uint32_t>& versions) override {
        // An unordered map has no fixed order of iteration, so the pairs are sorted by id first to
        // make the entry the same on every run. Versions {9: 2, 4: 1} are journalled as
        // "Discussion.syncDiscussionIdList(4:1,9:2)".
        std::map<uint64_t, uint32_t> ordered(versions.begin(), versions.end());
        std::string text;
        for (const auto& entry : ordered) {
            text += (text.empty() ? "" : ",") + std::to_string(entry.first) + ":" + std::to_string(entry.second);
        }
        rec.call("syncDiscussionIdList(" + text + ")");
    }
    void queueDiscussionUidListGetRequest(uint64_t id) override { call("queueDiscussionUidListGetRequest", id); }
    void getDiscussionList(Infos&) override { rec.call("getDiscussionList"); }
    void getDeletedDiscussionList(Infos&) override { rec.call("getDeletedDiscussionList"); }
    void getAllDiscussionList(Infos&) override { rec.call("getAllDiscussionList"); }
    bool searchDiscussions(const std::string& text, Infos& out) override {
        rec.call("searchDiscussions(" + text + ")");
        // Nothing is added to out, so the answer depends on what the caller passed in: false for
        // an empty list, true for one that already held results.
        return !out.empty();
    }
    bool findDiscussionByMembers(const std::set<uint64_t>& members,
                                 boost::shared_ptr<Data::DiscussionInfo>&) override {
        rec.call("findDiscussionByMembers(" + std::to_string(members.size()) + ")");
        return false;
    }
    bool getDiscussionInfo(uint64_t id, boost::shared_ptr<Data::DiscussionInfo>&) override {
        // The comma operator runs the journalling helper first and then yields the constant that
        // follows, which lets the methods written in this style record and answer in one
        // statement.
        return call("getDiscussionInfo", id), false;
    }
    bool getDiscussionName(uint64_t id, std::string&) override { return call("getDiscussionName", id), false; }
    bool getDiscussionMemberLimit(uint64_t id, unsigned&) override {
        return call("getDiscussionMemberLimit", id), false;
    }
    bool getDiscussionMembers(uint64_t id, std::set<uint64_t>&) override {
        return call("getDiscussionMembers", id), false;
    }
    bool hasDiscussion(uint64_t id) override { return call("hasDiscussion", id), false; }
    bool isDiscussionListSynced() override {
        rec.call("isDiscussionListSynced");
        return false;
    }
    // With nothing cached, a discussion counts as deleted and as unavailable, so this method and
    // isDiscussionUnavailable answer true where the neighbouring questions answer false.
    bool isDiscussionDeleted(uint64_t id) override { return call("isDiscussionDeleted", id), true; }
    bool isDiscussionUnavailable(uint64_t id) override { return call("isDiscussionUnavailable", id), true; }
    bool isOnePersonDiscussion(uint64_t id) override { return call("isOnePersonDiscussion", id), false; }
    bool isMemberOfDiscussion(uint64_t id, uint64_t uid) override {
        return call("isMemberOfDiscussion", id, uid), false;
    }
    void getDiscussionIdsOfMember(uint64_t uid, std::set<uint64_t>&) override { call("getDiscussionIdsOfMember", uid); }
    void setDiscussionAsPermament(uint64_t id, bool permanent) override {
        // The flag is turned into 1 or 0 to fit the helper that takes two numbers, so the entry
        // for discussion 7 ends in "(7,1)" or "(7,0)".
        call("setDiscussionAsPermament", id, permanent ? 1 : 0);
    }
    void createDiscussion(const std::string& name, const std::vector<uint64_t>& members, unsigned tag) override {
        rec.call("createDiscussion(" + name + "," + std::to_string(members.size()) + "," + std::to_string(tag) + ")");
    }
    void leaveDiscussion(uint64_t id) override { call("leaveDiscussion", id); }
    void modifyDiscussionName(uint64_t id, const std::string& name) override {
        rec.call("modifyDiscussionName(" + std::to_string(id) + "," + name + ")");
    }
    void inviteMembersToDiscussion(uint64_t id, const std::vector<uint64_t>& uids) override {
        // The second number is how many uids were passed, not a uid. The same holds for
        // kickMembersFromDiscussion: kicking the one member 3 from discussion 7 through the list
        // form gives "(7,1)", while kickMemberFromDiscussion gives "(7,3)".
        call("inviteMembersToDiscussion", id, uids.size());
    }
    void kickMemberFromDiscussion(uint64_t id, uint64_t uid) override { call("kickMemberFromDiscussion", id, uid); }
    void kickMembersFromDiscussion(uint64_t id, const std::vector<uint64_t>& uids) override {
        call("kickMembersFromDiscussion", id, uids.size());
    }
    bool setDiscussionLocalValue(uint64_t id, unsigned value) override {
        return call("setDiscussionLocalValue", id, value), false;
    }
    void transferDiscussionOwner(uint64_t id, uint64_t owner) override { call("transferDiscussionOwner", id, owner); }
    Recorder rec;

private:
    // Shared by the operations whose arguments are plain numbers: it builds "op(a)" and hands it
    // to rec, which puts the fake's name in front. leaveDiscussion(7) thus ends up as
    // "Discussion.leaveDiscussion(7)".
    void call(const char* op, uint64_t a) { rec.call(std::string(op) + "(" + std::to_string(a) + ")"); }
    void call(const char* op, uint64_t a, uint64_t b) {
        rec.call(std::string(op) + "(" + std::to_string(a) + "," + std::to_string(b) + ")");
    }
};

// Journals each request by discussion id and never fills the member sets. setAvatarMemberSetReady
// does not influence getAvatarMemberSet, which goes on answering false after a set was marked
// ready.
class DiscussionAvatarManagerFake : public ZefCore::IDiscussionAvatarManager {
public:
    ZEF_FAKE_TRAITS(DiscussionAvatarManagerFake, ZefCore::IDiscussionAvatarManager, Keys::kDiscussionAvatarManager,
                    "DiscussionAvatar")
    DiscussionAvatarManagerFake(Journal& j, const std::string& name = kName) : rec(j, name) {}
    bool getAvatarMemberSet(uint64_t id, std::set<uint64_t>&, std::set<uint64_t>&) override {
        rec.call("getAvatarMemberSet(" + std::to_string(id) + ")");
        return false;
    }
    void fetchAvatarMemberSet(uint64_t id, std::set<uint64_t>&, std::set<uint64_t>&) override {
        rec.call("fetchAvatarMemberSet(" + std::to_string(id) + ")");
    }
    void setAvatarMemberSetReady(uint64_t id, bool ready) override {
        rec.call("setAvatarMemberSetReady(" + std::to_string(id) + "," + (ready ? "true" : "false") + ")");
    }
    Recorder rec;
};

// Reports a successful check that has nothing to offer: versions 0 and no files. The out values
// are overwritten on purpose here, unlike in many of the other fakes, because the answer is true
// and the caller will read them. launchUpdater answers true and starts no program.
class UpdateCheckManagerFake : public ZefCore::IUpdateCheckManager {
public:
    ZEF_FAKE_TRAITS(UpdateCheckManagerFake, ZefCore::IUpdateCheckManager, Keys::kUpdateCheckManager, "UpdateCheck")
    UpdateCheckManagerFake(Journal& j, const std::string& name = kName) : rec(j, name) {}
    bool getUpdateInfo(unsigned& appVersion, unsigned& fileVersion,
                       std::unordered_map<unsigned, unsigned>& files) override {
        rec.call("getUpdateInfo");
        appVersion = 0;
        fileVersion = 0;
        files.clear();
        return true;
    }
    void sendInitInfoGetRequest() override { rec.call("sendInitInfoGetRequest"); }
    bool launchUpdater(bool pnot) override {
        rec.call(std::string("launchUpdater(") + (pnot ? "true" : "false") + ")");
        return true;
    }
    Recorder rec;
};

// Both operations leave only a journal entry; no installer is run, and the notification flag is
// not kept.
class AppUpdateManagerFake : public ZefCore::IAppUpdateManager {
public:
    ZEF_FAKE_TRAITS(AppUpdateManagerFake, ZefCore::IAppUpdateManager, Keys::kAppUpdateManager, "AppUpdate")
    AppUpdateManagerFake(Journal& j, const std::string& name = kName) : rec(j, name) {}
    void runInstaller() override { rec.call("runInstaller"); }
    void setUpdateNotificationEnabled(bool enabled) override {
        rec.call(std::string("setUpdateNotificationEnabled(") + (enabled ? "true" : "false") + ")");
    }
    Recorder rec;
};

// Hands out `user` as it stands; no token is fetched.
class FileTransHelperFake : public ZefCore::IFileTransHelper {
public:
    ZEF_FAKE_TRAITS(FileTransHelperFake, ZefCore::IFileTransHelper, Keys::kFileTransHelper, "FileTransHelper")
    FileTransHelperFake(Journal& j, const std::string& name = kName) : rec(j, name) {}
    // Returns the address of the fake's own member. The pointer is valid as long as the fake
    // lives, and later changes to user show through it, whereas copyUser gives a copy that stays
    // as it was. The fake owns the object, so the caller must not delete it.
    const FileSender::UserInfo* getUser() override {
        rec.call("getUser");
        return &user;
    }
    void copyUser(FileSender::UserInfo& out) override {
        rec.call("copyUser");
        out = user;
    }
    void copyUserWithoutToken(FileSender::UserInfo& out) override {
        rec.call("copyUserWithoutToken");
        out = user;
        // Cleared after the assignment, since the copy would otherwise bring the token back. Only
        // the caller's object is changed; user keeps its token for the other two methods.
        std::memset(out.userToken, 0, sizeof(out.userToken));
    }
    Recorder rec;
    FileSender::UserInfo user{};
};

// Answers path questions from two preset paths and never loads, downloads or uploads a picture.
// The path is written even when the answer is false, so a caller that looks only at the string
// sees a path in both cases. Requests are journalled with their ids, while the wide-character
// paths passed to uploadAvatar are left out of the entry.
class AvatarManagerFake : public ZefCore::IAvatarManager {
public:
    ZEF_FAKE_TRAITS(AvatarManagerFake, ZefCore::IAvatarManager, Keys::kAvatarManager, "Avatar")
    AvatarManagerFake(Journal& j, const std::string& name = kName) : rec(j, name) {}
    void uninitialize() override { rec.call("uninitialize"); }
    void loadRecommendedAvatarCategories() override { rec.call("loadRecommendedAvatarCategories"); }
    std::wstring getDefaultUserAvatarPath() override {
        rec.call("getDefaultUserAvatarPath");
        return avatarPath;
    }
    bool getUserAvatarPathById(uint64_t uid, uint32_t avatarId, std::wstring& path) override {
        rec.call("getUserAvatarPathById(" + std::to_string(uid) + "," + std::to_string(avatarId) + ")");
        path = avatarPath;
        return avatarFound;
    }
    // Records "getUserAvatarPath(uid,avatarName)", then runs `avatarPathHook` when set (a test
    // may call back into the caller from there) and answers what it answers; otherwise gives
    // `avatarPath` and answers `avatarFound`.
    bool getUserAvatarPath(uint64_t uid, const std::string& avatarName, std::wstring& path) override {
        rec.call("getUserAvatarPath(" + std::to_string(uid) + "," + avatarName + ")");
        // When a hook is set, it decides both the path and the result, and avatarPath and
        // avatarFound are not consulted. The journal entry comes first, so entries made by the
        // hook, or by code that it calls, follow this one.
        if (avatarPathHook) return avatarPathHook(uid, avatarName, path);
        path = avatarPath;
        return avatarFound;
    }
    std::wstring getDefaultChannelIconPath() override {
        rec.call("getDefaultChannelIconPath");
        return channelIconPath;
    }
    bool getChannelIconPath(uint64_t id, const std::string&, std::wstring& path) override {
        rec.call("getChannelIconPath(" + std::to_string(id) + ")");
        // The path is filled in although the answer is always false, so the caller receives the
        // same icon that getDefaultChannelIconPath gives while being told that the channel has
        // none of its own.
        path = channelIconPath;
        return false;
    }
    bool getAvatarUrl(uint64_t uid, const std::string&, std::string& url) override {
        rec.call("getAvatarUrl(" + std::to_string(uid) + ")");
        url.clear();
        return false;
    }
    void downloadAvatar(unsigned kind, uint64_t id, const std::string& fileId, std::wstring&) override {
        rec.call("downloadAvatar(" + std::to_string(kind) + "," + std::to_string(id) + "," + fileId + ")");
    }
    void uploadAvatar(unsigned kind, uint64_t id, const std::wstring&, const std::wstring&) override {
        rec.call("uploadAvatar(" + std::to_string(kind) + "," + std::to_string(id) + ")");
    }
    void getAvatarCategories(std::vector<boost::shared_ptr<Data::AvatarCategoryInfo>>&) override {
        rec.call("getAvatarCategories");
    }
    Recorder rec;
    std::function<bool(uint64_t, const std::string&, std::wstring&)> avatarPathHook;
    std::wstring avatarPath = L"/avatars/default.jpg";
    std::wstring channelIconPath = L"/avatars/channel.png";
    bool avatarFound = true;
};

// Stands for an audio engine that is idle and does nothing. Actions and setters are journalled,
// but the volume, mute, level and started questions answer constants without an entry. After
// setPlaybackVolume(30,0) the playback volume is still reported as 100, and after startCapture
// isCaptureStarted is still false. A test therefore checks what was requested, not a resulting
// state.
class VoiceEngineManagerFake : public ZefCore::IVoiceEngineManager {
public:
    ZEF_FAKE_TRAITS(VoiceEngineManagerFake, ZefCore::IVoiceEngineManager, Keys::kVoiceEngineManager, "VoiceEngine")
    VoiceEngineManagerFake(Journal& j, const std::string& name = kName) : rec(j, name) {}
    void pushPlaybackData(uint64_t id, int tag, const std::string& data, unsigned) override {
        // Only the size of the data goes into the entry, not the bytes, which keeps entries short.
        // 320 bytes for stream 9 with tag 1 give "VoiceEngine.pushPlaybackData(9,1,320)". The last
        // argument is not journalled.
        rec.call("pushPlaybackData(" + std::to_string(id) + "," + std::to_string(tag) + "," +
                 std::to_string(data.size()) + ")");
    }
    // The listener is not stored, so this fake cannot call it. The entry is the same for a
    // listener and for null.
    void setCaptureListener(ZefCore::IVoiceCaptureListener*) override { rec.call("setCaptureListener"); }
    void initialize() override { rec.call("initialize"); }
    void uninitialize() override { rec.call("uninitialize"); }
    void openVoiceEngine() override { rec.call("openVoiceEngine"); }
    void closeVoiceEngine() override { rec.call("closeVoiceEngine"); }
    void startAudioTest() override { rec.call("startAudioTest"); }
    void stopAudioTest() override { rec.call("stopAudioTest"); }
    void openDeviceControl() override { rec.call("openDeviceControl"); }
    void closeDeviceControl() override { rec.call("closeDeviceControl"); }
    void startCapture() override { rec.call("startCapture"); }
    void stopCapture() override { rec.call("stopCapture"); }
    bool isCaptureStarted() override { return false; }
    void startPlayback() override { rec.call("startPlayback"); }
    void stopPlayback() override { rec.call("stopPlayback"); }
    bool isPlaybackStarted() override { return false; }
    void removePlaybackStream(uint64_t id) override { rec.call("removePlaybackStream(" + std::to_string(id) + ")"); }
    void clearPlaybackStreams() override { rec.call("clearPlaybackStreams"); }
    int getPlaybackVolume() override { return 100; }
    void setPlaybackVolume(int v, unsigned s) override {
        rec.call("setPlaybackVolume(" + std::to_string(v) + "," + std::to_string(s) + ")");
    }
    void setPlaybackMute(bool m, unsigned s) override {
        rec.call(std::string("setPlaybackMute(") + (m ? "true" : "false") + "," + std::to_string(s) + ")");
    }
    bool isPlaybackMuted() override { return false; }
    int getCaptureVolume() override { return 100; }
    void setCaptureVolume(int v, unsigned s) override {
        rec.call("setCaptureVolume(" + std::to_string(v) + "," + std::to_string(s) + ")");
    }
    void setCaptureMute(bool m, unsigned s) override {
        rec.call(std::string("setCaptureMute(") + (m ? "true" : "false") + "," + std::to_string(s) + ")");
    }
    bool isDampenerMuted() override { return false; }
    void setDampenerMute(bool m, unsigned s) override {
        rec.call(std::string("setDampenerMute(") + (m ? "true" : "false") + "," + std::to_string(s) + ")");
    }
    int getDampenerPercentage() override { return 0; }
    void setDampenerPercentage(int p, unsigned s) override {
        rec.call("setDampenerPercentage(" + std::to_string(p) + "," + std::to_string(s) + ")");
    }
    bool isCaptureMuted() override { return false; }
    unsigned getCaptureStatus() override { return 0; }
    bool isMicBoostSupported() override { return false; }
    void setBoostPercentage(int p, unsigned s) override {
        rec.call("setBoostPercentage(" + std::to_string(p) + "," + std::to_string(s) + ")");
    }
    int getBoostPercentage() override { return 0; }
    void setAutoAdjustCaptureVolume(bool on) override {
        rec.call(std::string("setAutoAdjustCaptureVolume(") + (on ? "true" : "false") + ")");
    }
    int getCaptureLevel() override { return 0; }
    int getPlaybackLevel() override { return 0; }
    void enableSpeaking(bool on) override { rec.call(std::string("enableSpeaking(") + (on ? "true" : "false") + ")"); }
    bool isSpeakingEnabled() override { return false; }
    // The list is left as the caller passed it, so an empty vector means a machine without
    // devices. This fits setPlaybackDevice and setCaptureDevice, which answer false.
    void getPlaybackDevices(std::vector<ZefCore::VoiceDeviceInfo>&) override { rec.call("getPlaybackDevices"); }
    void getCaptureDevices(std::vector<ZefCore::VoiceDeviceInfo>&) override { rec.call("getCaptureDevices"); }
    GUID getCurrentPlaybackDevice() override { return GUID{}; }
    bool setPlaybackDevice(const GUID&) override {
        rec.call("setPlaybackDevice");
        return false;
    }
    GUID getCurrentCaptureDevice() override { return GUID{}; }
    bool setCaptureDevice(const GUID&) override {
        rec.call("setCaptureDevice");
        return false;
    }
    Recorder rec;
};

// Saving is journalled with the app id only, and the config itself is not kept. getConfigs gives
// an empty set even after a save, and leaves no journal entry.
class VoiceOverlayConfigManagerFake : public ZefCore::IVoiceOverlayConfigManager {
public:
    ZEF_FAKE_TRAITS(VoiceOverlayConfigManagerFake, ZefCore::IVoiceOverlayConfigManager, Keys::kVoiceOverlayManager,
                    "VoiceOverlay")
    VoiceOverlayConfigManagerFake(Journal& j, const std::string& name = kName) : rec(j, name) {}
    void saveConfigToDatabase(unsigned appId, const ZefCore::VoiceOverlayConfig&) override {
        rec.call("saveConfigToDatabase(" + std::to_string(appId) + ")");
    }
    ZefCore::VoiceOverlayConfigs getConfigs() const override { return {}; }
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
        // Works on a copy because the caller's record must not lose its members. Reading "index"
        // from the copy would add a null member if it were absent; it counts as 0 then and is
        // removed again below.
        Json::Value copy = record;
        const unsigned index = copy["index"].asUInt();
        copy.removeMember("category");
        copy.removeMember("action");
        copy.removeMember("index");
        std::string text;
        // Member names come back sorted, so the text does not depend on the order in which the
        // caller set them. A record with index 3, ms 15 and app "x" becomes "3:json:app=x;ms=15;".
        // asString converts simple values only, so a nested array or object cannot be recorded
        // this way.
        for (const std::string& key : copy.getMemberNames()) text += key + "=" + copy[key].asString() + ";";
        add(index, "json", text);
    }
    // Recorded as "<index>:unsent:<key>=<value>;..." (category and action left out).
    void recordUnsentJson(const Json::Value& record) override {
        Json::Value copy = record;
        const unsigned index = copy["index"].asUInt();
        copy.removeMember("category");
        copy.removeMember("action");
        copy.removeMember("index");
        std::string text;
        for (const std::string& key : copy.getMemberNames()) text += key + "=" + copy[key].asString() + ";";
        // Category and action are read from the original record, since the copy has lost them by
        // now. A mismatch is noted before the record itself is added.
        check(record["category"].asString(), record["action"].asString());
        add(index, "unsent", text);
    }
    void recordInt(const std::string& c, const std::string& a, const unsigned& index, const int& value) override {
        // A wrong category does not suppress the record; it puts an extra line in front. With
        // expectedCategory "login", recordInt for category "chat", action "open", index 4 and
        // value 9 gives "0:bad-category:chat/open" and then "4:int:9". The two lines are added
        // under separate locks, so another thread's record may land between them.
        check(c, a);
        add(index, "int", std::to_string(value));
    }
    void recordUInt64(const std::string& c, const std::string& a, const unsigned& index,
                      const unsigned long long& value) override {
        check(c, a);
        add(index, "uint64", std::to_string(value));
    }
    void recordActionCount(const std::string& c, const std::string& a, const unsigned& index) override {
        check(c, a);
        // Each call adds its own line with the value 1; the fake does not sum them up. Three
        // counts for index 8 give "8:count:1" three times.
        add(index, "count", "1");
    }
    void recordActionStartTimestamp(const std::string& c, const std::string& a, const unsigned& index,
                                    const unsigned long long& timestamp) override {
        check(c, a);
        add(index, "start", std::to_string(timestamp));
    }
    void recordActionEndTimestamp(const std::string& c, const std::string& a, const unsigned& index,
                                  const unsigned long long& timestamp) override {
        check(c, a);
        add(index, "end", std::to_string(timestamp));
    }
    // Recorded as "0:info:<text>".
    void recordStatsInfo(boost::shared_ptr<Data::ZefStatsInfo> info) override {
        // A null info is kept as a line with nothing after "0:info:", so the call can still be
        // counted.
        add(0, "info", info ? info->toJson() : std::string());
    }
    void recordBool(const std::string& c, const std::string& a, const unsigned& index, const bool& value) override {
        check(c, a);
        add(index, "bool", value ? "true" : "false");
    }
    void recordTimestamp(const std::string& c, const std::string& a, const unsigned& index,
                         const unsigned long long& value) override {
        check(c, a);
        add(index, "timestamp", std::to_string(value));
    }
    void recordString(const std::string& c, const std::string& a, const unsigned& index, const std::string& value,
                      const unsigned& timestamp) override {
        check(c, a);
        // The value and its timestamp are joined by "@": index 6, value "ok" and timestamp 100
        // give "6:string:ok@100".
        add(index, "string", value + "@" + std::to_string(timestamp));
    }
    // Reports that there is nothing to send and leaves the list alone. This call,
    // restoreUnsentStats and storeUnsentStatsToDB write to the journal, while the record methods
    // write to records_.
    bool collectStats(std::vector<std::string>&) override {
        rec.call("collectStats");
        return false;
    }
    void restoreUnsentStats(const std::string&) override { rec.call("restoreUnsentStats"); }
    bool storeUnsentStatsToDB() override {
        rec.call("storeUnsentStatsToDB");
        return true;
    }

    std::vector<std::string> records() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return records_;
    }
    Recorder rec;
    // Both strings are read without the lock, so they have to be set before other threads start
    // recording. Either one can be set alone.
    std::string expectedCategory;  // empty: any
    std::string expectedAction;

private:
    void check(const std::string& c, const std::string& a) {
        // An expectation that is empty is not compared. With only expectedAction set, any category
        // passes and just the action counts; when both are wrong there is still a single
        // bad-category line.
        if ((!expectedCategory.empty() && c != expectedCategory) || (!expectedAction.empty() && a != expectedAction)) {
            add(0, "bad-category", c + "/" + a);
        }
    }
    // Every line in records_ is added here, under the lock, so record methods may run on several
    // threads at once. check() calls it too, which is why check() must not hold mutex_ itself.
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
        // The creator is not kept and no task is ever made from it. The returned handle is empty,
        // so releasing it does nothing; a test that follows the registration looks for the
        // "registerTaskCreator" entry with its name and interval.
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

// The network manager without a network: sends are recorded (with their bodies and status
// callbacks) and succeed unless `sendsSucceed` is false; a test delivers replies, pushes,
// connection events and request statuses with deliver*() and reportStatus(), on the calling
// thread (never from inside a send). As in the real manager, a removal waits for a delivery under
// way to that handler, so an object may go on another thread while the test delivers; an
// exception from a handler reaches the test.
class ZefNetworkManagerFake : public Net::IZefNetworkManager {
public:
    ZEF_FAKE_TRAITS(ZefNetworkManagerFake, Net::IZefNetworkManager, Keys::kNetworkManager, "Network")
    struct Sent {
        unsigned command = 0;
        bool alt = false;
        unsigned long long context = 0;
        std::string body;
        Net::StatusCallback callback;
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

    // Adding and removing handlers leaves no journal entry. A test checks them with handlerCount()
    // or by delivering something and watching whether the handler reacts.
    void addConnectionStatusListener(Net::ConnectionStatusListenerPtr listener) override { listeners_.add(listener); }
    void removeConnectionStatusListener(Net::ConnectionStatusListenerPtr listener) override {
        listeners_.remove(listener);
    }
    void addReplyHandler(Net::ReplyHandlerPtr handler) override { replyHandlers_.add(handler); }
    void removeReplyHandler(Net::ReplyHandlerPtr handler) override { replyHandlers_.remove(handler); }
    void addPushHandler(Net::PushHandlerPtr handler) override { pushHandlers_.add(handler); }
    void removePushHandler(Net::PushHandlerPtr handler) override { pushHandlers_.remove(handler); }

    bool sendRequestAlt(const unsigned& command, boost::shared_ptr<google::protobuf::MessageLite> message,
                        Net::StatusCallback callback, unsigned long long context) override {
        // The message is serialised at once, so the body in Sent shows it as it was at the time of
        // sending, whatever the caller does with it later. A null message becomes an empty body,
        // which cannot be told from sendEmptyRequestAlt.
        return send(command, true, context, message ? message->SerializeAsString() : std::string(), callback);
    }
    // Kept as an Alt request with context 0, journalled as "sendRequestAltNoReply(<command>)".
    bool sendRequestAltNoReply(const unsigned& command, boost::shared_ptr<google::protobuf::MessageLite> message) override {
        return send(command, true, 0, message ? message->SerializeAsString() : std::string(), Net::StatusCallback(),
                    "sendRequestAltNoReply(");
    }
    bool sendEmptyRequestAlt(const unsigned& command, Net::StatusCallback callback,
                             unsigned long long context) override {
        return send(command, true, context, std::string(), callback);
    }
    bool sendRequest(const unsigned& command, boost::shared_ptr<google::protobuf::MessageLite> message,
                     Net::StatusCallback callback, unsigned long long context) override {
        return send(command, false, context, message ? message->SerializeAsString() : std::string(), callback);
    }
    bool sendEmptyRequest(const unsigned& command, Net::StatusCallback callback, unsigned long long context) override {
        return send(command, false, context, std::string(), callback);
    }
    // Journalled as "sendSignInRequest(<command>)".
    bool sendSignInRequest(const unsigned& command, boost::shared_ptr<google::protobuf::MessageLite> message,
                           Net::StatusCallback callback, unsigned long long context) override {
        return send(command, false, context, message ? message->SerializeAsString() : std::string(), callback,
                    "sendSignInRequest(");
    }
    void requireSignIn() override { rec.call("requireSignIn"); }
    void signedIn() override { rec.call("signedIn"); }

    void setC2CMessageRouter(std::shared_ptr<Net::IZefC2CMessageRouter>) override { rec.call("setC2CMessageRouter"); }
    void clearC2CMessageRouter(std::shared_ptr<Net::IZefC2CMessageRouter>) override {
        rec.call("clearC2CMessageRouter");
    }

    // --- For the test ---
    std::vector<Sent> sent() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }
    // The test supplies what the real exchange would: the command and result go into the header,
    // and the reply is passed along with the request it answers. Nothing is looked up in sent_, so
    // a reply can be delivered for a request that was never made, and the context must match what
    // the code under test expects.
    void deliverReply(unsigned command, unsigned result, unsigned long long context, const std::string& reply,
                      const std::string& request) {
        ZefData::ClientPacketHeader header;
        header.set_cmd(command);
        header.set_err(result);
        replyHandlers_.deliver(
            [&](const Net::ReplyHandler& handler) {
                // The handler gets pointers into the two strings passed to deliverReply. They are
                // valid only during the call, so a handler that needs the bytes later has to copy
                // them.
                handler(header, context, reply.data(), static_cast<unsigned>(reply.size()), request.data(),
                        static_cast<unsigned>(request.size()));
            },
            rethrow);
    }
    void deliverPush(unsigned command, const std::string& body) {
        ZefData::ClientPacketHeader header;
        header.set_cmd(command);
        pushHandlers_.deliver(
            [&](const Net::PushHandler& handler) { handler(header, body.data(), static_cast<unsigned>(body.size())); },
            rethrow);
    }
    // Calls the status callback of the index-th request sent (what the real manager does on a
    // time-out or a lost connection); false when that request has none.
    bool reportStatus(size_t index, Net::RequestStatus status) {
        Net::StatusCallback callback;
        unsigned command = 0;
        unsigned long long context = 0;
        {
            // The lock covers only the lookup and the copying of the callback. The callback itself
            // runs after it is released, because it may send again, and send() takes the same
            // mutex and would block for ever.
            std::lock_guard<std::mutex> lock(mutex_);
            // Counts from 0 in the order of sending. An index past the end gives false as well,
            // just like a request without a callback, such as one sent with sendRequestAltNoReply.
            if (index >= sent_.size() || !sent_[index].callback) return false;
            callback = sent_[index].callback;
            command = sent_[index].command;
            context = sent_[index].context;
        }
        // Runs on the test's thread before reportStatus returns. The request stays in sent_ with
        // its callback, so a second reportStatus with the same index calls it again.
        callback(command, 0, status, context);
        return true;
    }
    void deliverStatus(Net::ConnectionStatus status) {
        listeners_.deliver(
            [&](const Net::ConnectionStatusListener& listener) { listener(1, status, Net::kMainConnection); }, rethrow);
    }
    // Adds up reply handlers, push handlers and status listeners. Comparing it before creating an
    // object and after destroying it shows whether that object removed what it had added.
    size_t handlerCount() const {
        return replyHandlers_.size() + pushHandlers_.size() + listeners_.size();
    }

    Recorder rec;
    // Affects only the result given to the caller. A refused send is still journalled and kept in
    // sent_ with its callback, so a test can see what was attempted. It is read under mutex_ but
    // set without it, so change it while no send is running.
    bool sendsSucceed = true;

private:
    // Handed to each delivery to receive the text of a handler's exception. Throwing here carries
    // the failure to the test as a std::runtime_error with that text, whatever type the handler
    // threw.
    static void rethrow(const char* what) { throw std::runtime_error(what); }

    // All send variants end here. The label includes the opening bracket, and the command and the
    // closing bracket are added, so command 17 sent as Alt gives "Network.sendRequestAlt(17)". The
    // context, the body and, under a custom label, the Alt flag do not appear in the journal; they
    // are found in sent().
    bool send(unsigned command, bool alt, unsigned long long context, std::string body, Net::StatusCallback callback,
              const char* label = nullptr) {
        if (!label) label = alt ? "sendRequestAlt(" : "sendRequest(";
        rec.call(std::string(label) + std::to_string(command) + ")");
        std::lock_guard<std::mutex> lock(mutex_);
        // The values follow the order of the fields in Sent, so a new field there must be matched
        // here. body and callback are moved because the parameters are not used again.
        sent_.push_back(Sent{command, alt, context, std::move(body), std::move(callback)});
        return sendsSucceed;
    }

    mutable std::mutex mutex_;
    std::vector<Sent> sent_;
    // Must stay above the three handler sets: members are built in the order they are declared,
    // and each set takes this gate in its initialiser. The gate is then also destroyed after them.
    // One gate serves replies, pushes and status events alike.
    Net::DeliveryGate gate_;
    Net::HandlerSet<Net::ReplyHandlerPtr> replyHandlers_{gate_};
    Net::HandlerSet<Net::PushHandlerPtr> pushHandlers_{gate_};
    Net::HandlerSet<Net::ConnectionStatusListenerPtr> listeners_{gate_};
};

// --- Sibling modules: the host's recording stand-ins, registered under the modules' keys -------

class MessageSessionManagerFake : public ZefIm::MessageSessionManagerStandIn {
public:
    ZEF_FAKE_TRAITS(MessageSessionManagerFake, ZefIm::IMessageSessionManager, Keys::kMessageSessionManager,
                    "MessageSession")
    MessageSessionManagerFake(Journal& j, const std::string& name = kName) : rec(j, name) {}
    Recorder rec;
};

class TalkRoomManagerFake : public ZefIm::TalkRoomManagerStandIn {
public:
    ZEF_FAKE_TRAITS(TalkRoomManagerFake, ZefIm::ITalkRoomManager, Keys::kTalkRoomManager, "TalkRoom")
    TalkRoomManagerFake(Journal& j, const std::string& name = kName) : rec(j, name) {}
    Recorder rec;
};

class ShelfAddonFake : public ZefTray::ShelfAddonStandIn {
public:
    ZEF_FAKE_TRAITS(ShelfAddonFake, ZefTray::IShelfAddon, Keys::kShelfAddon, "ShelfAddon")
    ShelfAddonFake(Journal& j, const std::string& name = kName) : rec(j, name) {}
    unsigned showNotification(boost::shared_ptr<Data::TrayNotificationInfo> info) override {
        rec.call("showNotification");
        if (onShow) onShow();
        return ShelfAddonStandIn::showNotification(std::move(info));
    }
    Recorder rec;
    // Runs inside each showNotification before it is recorded (a tray that calls back).
    std::function<void()> onShow;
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
    // A copy of its own, which the factory below captures by value: name may refer to a temporary
    // that is gone by the time the factory runs. A name of one's own keeps two registrations apart
    // in the same journal, so "Tag2" gives "new Tag2".
    const std::string used = name.empty() ? std::string(Fake::kName) : name;
    // No fake is made here; that happens when the object base runs the factory. The caller has to
    // keep the returned handle for as long as the code under test needs the manager. The journal
    // and the made vector are captured by address and must last just as long.
    return Framework::GetObjBase()->registerClass(
        Fake::kKey,
        [&journal, used, made]() -> void* {
            auto* fake = new Fake(journal, used);
            // Collects plain pointers without owning them. They become invalid when the object
            // base deletes the fake, so a test should not use them after that. The vector is not
            // locked; read it when no creation can be under way.
            if (made) made->push_back(fake);
            // Converted to the interface type before it becomes void*, because the reader of that
            // pointer can only cast back to the type it knows. With several base classes the
            // address of the fake and that of its interface can differ, and the deleter below
            // relies on the same type.
            return static_cast<Interface*>(fake);
        },
        [](void* p) { delete static_cast<Interface*>(p); });
}

}  // namespace ZefTest
