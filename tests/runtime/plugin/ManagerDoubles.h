/*
 * Lets a test check which managers were created, in what order they were called and from which
 * thread, with no real manager running. registerDouble puts a factory in the object registry;
 * looking the key up builds a double, whose Recorder writes a creation entry to the shared
 * Journal. Overrides that matter to the sequence then add entries of the form name.operation,
 * while the others answer with fixed values and leave no trace. StatsDouble also keeps a list of
 * its own for the statistics it receives. Factories and doubles hold plain references to the
 * Journal, so it must outlive the registrations and the objects made from them.
 */
#pragma once

// Recording stand-ins for the module's managers, registered under their real keys so that the
// plug-in object finds them through its typed getters. Every creation and call lands in one
// journal, in the order it happened, with whether it ran on the logic thread.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/autotask/IAutoTaskManager.h"
#include "host/basekit/TaskPool.h"
#include "host/linkhub/Keys.h"
#include "host/linkhub/ObjBase.h"
#include "Manager/account/ILoginHistoryManager.h"
#include "Manager/account/ILoginManager.h"
#include "Manager/account/IModuleSwitchManager.h"
#include "Manager/account/IRegionManager.h"
#include "Manager/account/ISessionManager.h"
#include "Manager/account/ISettingsManager.h"
#include "Manager/account/IVersionControlManager.h"
#include "Manager/media/IAvatarManager.h"
#include "Manager/media/ISoundManager.h"
#include "Manager/media/IThemeManager.h"
#include "Manager/media/IVoiceEngineManager.h"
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

namespace ZefTest {

// An entry made off the logic thread goes into both lists, so an empty offLogicThread_ means that
// everything since the last clear() ran on the logic thread.
class Journal {
public:
    void add(const std::string& entry) {
        // The check describes the calling thread, so it has to be made here and not when the
        // journal is read. It comes before the lock, which keeps the task pool from being called
        // with the mutex held.
        const bool logic = ZefTaskManager::TaskPool::getInstance()->IsInThread(ZEF_THREADNAME_COMMON_LOGIC);
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back(entry);
        if (!logic) offLogicThread_.push_back(entry);
    }
    // Hands out a copy, so a test can walk it while other threads go on adding. This and
    // offLogicThread() lock separately: an entry added between the two calls shows up only in the
    // later result.
    std::vector<std::string> entries() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }
    std::vector<std::string> offLogicThread() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return offLogicThread_;
    }
    // Both lists are emptied under one lock, so they cannot disagree about an entry added at the
    // same moment.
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

struct Recorder {
    // Members are initialised in declaration order, so name is filled by the time the body runs.
    // The body has to read name, because n has been moved from. With the name "login" the entry is
    // "new login", and call("getLoginUid") later adds "login.getLoginUid".
    Recorder(Journal& j, std::string n) : journal(j), name(std::move(n)) { journal.add("new " + name); }
    void call(const std::string& op) const { journal.add(name + "." + op); }
    Journal& journal;
    std::string name;
};

// Managers the plug-in only creates.
template <class Interface>
class CreatedOnly : public Interface {
public:
    // Nothing is overridden, so this compiles only for an interface that has no pure virtual
    // methods left. Constructing rec is what writes the creation entry.
    CreatedOnly(Journal& j, const std::string& name) : rec(j, name) {}
    Recorder rec;
};

// Leaves the caller's lists as they were passed in and answers false for every region. Only its
// creation reaches the journal.
class RegionDouble : public ZefCore::IRegionManager {
public:
    RegionDouble(Journal& j, const std::string& name) : rec(j, name) {}
    void getRegionList(std::vector<std::string>&) override {}
    void getMainRegionList(std::vector<std::string>&) override {}
    void getOtherRegionList(std::vector<std::string>&) override {}
    bool isMainRegion(const std::string&) override { return false; }
    bool isValidRegion(const std::string&) override { return false; }
    Recorder rec;
};

class ModuleSwitchDouble : public ZefCore::IModuleSwitchManager {
public:
    ModuleSwitchDouble(Journal& j, const std::string& name) : rec(j, name) {}
    // Every module counts as enabled, so code that asks before doing its work goes ahead. The
    // question itself is not journaled.
    bool isModuleEnabled(const std::string&) override { return true; }
    Recorder rec;
};

class NetworkRouterDouble : public ZefCore::INetworkRouterManager {
public:
    NetworkRouterDouble(Journal& j, const std::string& name) : rec(j, name) {}
    // The handler is dropped at once: a node registered here gets no calls, and this double does
    // not keep it alive.
    void registerSyncRequestNode(ZefCore::SyncHandlerPtr) override {}
    void unregisterSyncRequestNode(ZefCore::SyncHandlerPtr) override {}
    Recorder rec;
};

class MyInfoDouble : public ZefCore::IMyInfoManager {
public:
    MyInfoDouble(Journal& j, const std::string& name) : rec(j, name) {}
    // The arguments become part of the entry, so a test can compare the values as well as the
    // order. With uid 1234567 and status 2 the entry ends in ".setLoginData(1234567,2)".
    void setLoginData(uint64_t uid, uint32_t status) override {
        rec.call("setLoginData(" + std::to_string(uid) + "," + std::to_string(status) + ")");
    }
    void initFromDatabase() override { rec.call("initFromDatabase"); }
    void sendUserAccountInfoGetRequest() override { rec.call("sendUserAccountInfoGetRequest"); }
    Recorder rec;
};

class LoginDouble : public ZefCore::ILoginManager {
public:
    LoginDouble(Journal& j, const std::string& name) : rec(j, name) {}
    // Journaled before the answer is chosen, so a failed look-up shows too. With knownUid 0 it
    // returns false and leaves both output arguments untouched.
    bool getLoginUid(uint64_t& uid, uint32_t& status) override {
        rec.call("getLoginUid");
        if (knownUid == 0) return false;
        uid = knownUid;
        status = knownStatus;
        return true;
    }
    Recorder rec;
    // Public so that a test can change the answer on an object it reached through registerDouble's
    // made list. The defaults match no special case: the look-up succeeds.
    uint64_t knownUid = 1234567;
    uint32_t knownStatus = 2;
};

class SessionDouble : public ZefCore::ISessionManager {
public:
    SessionDouble(Journal& j, const std::string& name) : rec(j, name) {}
    void initFromDatabase() override { rec.call("initFromDatabase"); }
    void sendTokenRequests() override { rec.call("sendTokenRequests"); }
    void updateShortTermLoginToken() override { rec.call("updateShortTermLoginToken"); }
    Recorder rec;
};

class VersionControlDouble : public ZefCore::IVersionControlManager {
public:
    VersionControlDouble(Journal& j, const std::string& name) : rec(j, name) {}
    void initFromDatabase() override { rec.call("initFromDatabase"); }
    void requestLoginInfo() override { rec.call("requestLoginInfo"); }
    Recorder rec;
};

class SettingsDouble : public ZefCore::ISettingsManager {
public:
    SettingsDouble(Journal& j, const std::string& name) : rec(j, name) {}
    void loadSettings() override { rec.call("loadSettings"); }
    Recorder rec;
};

// Serves interfaces whose one remaining pure virtual method is initFromDatabase. The override
// keyword makes the compiler reject an Interface that does not declare it virtual.
template <class Interface>
class DatabaseLoaded : public Interface {
public:
    DatabaseLoaded(Journal& j, const std::string& name) : rec(j, name) {}
    void initFromDatabase() override { rec.call("initFromDatabase"); }
    Recorder rec;
};

class AvatarDouble : public ZefCore::IAvatarManager {
public:
    AvatarDouble(Journal& j, const std::string& name) : rec(j, name) {}
    void loadRecommendedAvatarCategories() override { rec.call("loadRecommendedAvatarCategories"); }
    void uninitialize() override { rec.call("uninitialize"); }
    Recorder rec;
};

class VoiceDouble : public ZefCore::IVoiceEngineManager {
public:
    VoiceDouble(Journal& j, const std::string& name) : rec(j, name) {}
    void initialize() override { rec.call("initialize"); }
    Recorder rec;
};

class LoginHistoryDouble : public ZefCore::ILoginHistoryManager {
public:
    LoginHistoryDouble(Journal& j, const std::string& name) : rec(j, name) {}
    // The answer can be switched through personal; the call leaves no journal entry.
    bool isPersonalPC() override { return personal; }
    Recorder rec;
    bool personal = true;
};

// Statistics: the journal gets only the store at shutdown; every record lands in `records` as
// "index:type:value" (JSON records as their compact text).
class StatsDouble : public ZefCore::IStatsManager {
public:
    StatsDouble(Journal& j, const std::string& name) : rec(j, name) {}
    // Works on a copy because the record is const and members are taken out of it. A record with
    // index 7, a = 1 and b = "x" is kept as "7:json:a=1;b=x;".
    void recordJson(const Json::Value& record) override {
        Json::Value copy = record;
        // Has to be read before the member is removed below, as the index becomes the prefix of
        // the stored text.
        const unsigned index = copy["index"].asUInt();
        copy.removeMember("category");
        copy.removeMember("action");
        copy.removeMember("index");
        std::string text;
        // JsonCpp lists member names in sorted order, so the text does not depend on the order in
        // which the members were set.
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
    void recordTimestamp(const std::string& c, const std::string& a, const unsigned& index, const uint64_t& value) override {
        check(c, a);
        add(index, "timestamp", std::to_string(value));
    }
    void recordString(const std::string& c, const std::string& a, const unsigned& index, const std::string& value,
                      const unsigned& timestamp) override {
        check(c, a);
        // The timestamp is joined to the value: "abc" with timestamp 10 is stored as "abc@10"
        // after the index and type.
        add(index, "string", value + "@" + std::to_string(timestamp));
    }
    bool collectStats(std::vector<std::string>&) override { return false; }
    void restoreUnsentStats(const std::string&) override {}
    void storeUnsentStatsToDB() override { rec.call("storeUnsentStatsToDB"); }

    std::vector<std::string> records() const {
        std::lock_guard<std::mutex> lock(mutex);
        return records_;
    }
    Recorder rec;

private:
    // A wrong category does not stop the record; it adds one more under index 0. Recording the
    // integer 1 under "Login"/"Other" with index 5 leaves "0:bad-category:Login/Other" followed by
    // "5:int:1".
    void check(const std::string& c, const std::string& a) {
        if (c != "Login" || a != "Info") add(0, "bad-category", c + "/" + a);
    }
    void add(unsigned index, const std::string& type, const std::string& value) {
        std::lock_guard<std::mutex> lock(mutex);
        records_.push_back(std::to_string(index) + ":" + type + ":" + value);
    }
    // Guards records_ only. The journal has its own mutex, and the two are not held together.
    mutable std::mutex mutex;
    std::vector<std::string> records_;
};

class AutoTaskDouble : public AutoTask::IAutoTaskManager {
public:
    AutoTaskDouble(Journal& j, const std::string& name) : rec(j, name) {}
    // The creator is discarded and the returned handle is empty, so no task can come of a
    // registration here.
    boost::shared_ptr<void> registerTaskCreator(const std::string&, AutoTask::AutoTaskCreator, unsigned) override {
        return boost::shared_ptr<void>();
    }
    bool unregisterTaskCreator(const std::string&) override { return true; }
    // Only notes the name and reports success; nothing is run.
    bool startTask(const std::string& name) override {
        rec.call("startTask(" + name + ")");
        return true;
    }
    bool configureTask(const std::string&, unsigned) override { return true; }
    Recorder rec;
};

// Registers Double (requested as Interface) under `key`; each creation makes a new object that
// writes to `journal`. The handle withdraws the key.
template <class Interface, class Double>
std::shared_ptr<void> registerDouble(const wchar_t* key, Journal& journal, const std::string& name,
                                     std::vector<Double*>* made = nullptr) {
    // The factory keeps a reference to journal and the bare made pointer, but its own copy of
    // name. Both the journal and the vector must therefore live as long as the key can still be
    // looked up.
    return Framework::GetObjBase()->registerClass(
        key,
        [&journal, name, made]() -> void* {
            auto* d = new Double(journal, name);
            // The collected pointers do not own the objects. They give access to the double's own
            // fields, and they dangle once the registry's deleter has run.
            if (made) made->push_back(d);
            // The conversion to Interface comes before the pointer turns into void, because
            // whoever gets it can only cast back to Interface. The deleter takes the same way
            // back, so Interface needs a virtual destructor for the whole double to be destroyed.
            return static_cast<Interface*>(d);
        },
        [](void* p) { delete static_cast<Interface*>(p); });
}

}  // namespace ZefTest
