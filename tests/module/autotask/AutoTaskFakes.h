/*
 * Gives auto-task tests fakes that record the calls they get and answer, refuse or throw as the
 * test chose. A test can put a fake into the object registry with offer, let the code under test
 * look it up by key and call it, and then read the record. Where the outcome can be chosen, the
 * call is recorded first, so refused, failed and throwing calls still show up. Most records are
 * guarded by a mutex and handed out as copies, so they can be read while another thread is
 * calling; the plain counter in FakeUpdateProcessManager is not.
 */
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <boost/make_shared.hpp>
#include <google/protobuf/message_lite.h>

#include "Manager/account/ISessionManager.h"
#include "Manager/updates/IStatsManager.h"
#include "host/appinfo/IUpdateProcessManager.h"
#include "host/autotask/IAutoTaskManager.h"
#include "host/basekit/Clock.h"
#include "host/linkhub/ObjBase.h"
#include "host/net/IZefNetworkManager.h"
#include "tests/support/TempDir.h"

namespace AutoTaskFakes {

// Puts an object of the test's own within reach of the typed getters, as the interface pointer
// the key is asked for with. Releasing the handle withdraws the key.
template <class Interface>
std::shared_ptr<void> offer(const wchar_t* key, std::shared_ptr<Interface> object) {
    // The cast to Interface* comes before the conversion to void*, because with several base
    // classes the two addresses can differ and the getter reads the pointer as Interface. The
    // lambda's copy of the shared_ptr keeps the object alive while the creator exists. The deleter
    // does nothing, since the shared_ptr owns the object.
    return Framework::GetObjBase()->registerClass(
        key, [object]() -> void* { return static_cast<Interface*>(object.get()); }, [](void*) {});
}

// For tests without a TestHost: a look-up of a key nobody registered finds no module to load
// (the module folder is empty) and shows no load-failure box.
class IsolatedRegistry {
public:
    IsolatedRegistry() {
        Framework::GetObjBase()->setModuleFolder(modules_.path());
        Framework::GetObjBase()->setLoadFailureHook([](const std::wstring&, const std::wstring&) {});
    }
    // Undoes both settings on the shared registry. A destructor's body runs before its members are
    // destroyed, so the registry is already off the temporary folder when modules_ goes away.
    ~IsolatedRegistry() {
        Framework::GetObjBase()->setLoadFailureHook(nullptr);
        Framework::GetObjBase()->setModuleFolder("");
    }

private:
    ZefTest::TempDir modules_;
};

// Records every request; `accept` decides what a send returns (and may throw).
class FakeNetworkManager : public Net::IZefNetworkManager {
public:
    // One request as the code under test made it: alt tells the Alt calls from the plain ones, and
    // hasBody tells calls that take a message from the empty ones. A null message is kept as
    // hasBody true with an empty body, so it differs from an empty request.
    struct Sent {
        bool alt;
        bool hasBody;
        unsigned command;
        std::string body;
        bool noReply = false;  // sent with sendRequestAltNoReply
    };

    // Left unset, the recorded sends return true. It is called without the lock held, so it may
    // itself call sent() or commands().
    std::function<bool(unsigned command, const std::string& body)> accept;

    std::vector<Sent> sent() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return sent_;
    }
    // Works on the copy that sent() returns and takes no lock of its own; std::mutex must not be
    // locked twice by the same thread.
    std::vector<unsigned> commands() const {
        std::vector<unsigned> out;
        for (const Sent& s : sent()) out.push_back(s.command);
        return out;
    }

    // The status callback is ignored in this and the other sends, so code under test that waits
    // for a reply gets none from this fake.
    bool sendRequestAlt(const unsigned& command, boost::shared_ptr<google::protobuf::MessageLite> message,
                        Net::StatusCallback, unsigned long long) override {
        return record(Sent{true, true, command, message ? message->SerializeAsString() : std::string()});
    }
    bool sendRequestAltNoReply(const unsigned& command, boost::shared_ptr<google::protobuf::MessageLite> message) override {
        return record(Sent{true, true, command, message ? message->SerializeAsString() : std::string(), true});
    }
    bool sendEmptyRequestAlt(const unsigned& command, Net::StatusCallback, unsigned long long) override {
        return record(Sent{true, false, command, std::string()});
    }
    bool sendRequest(const unsigned& command, boost::shared_ptr<google::protobuf::MessageLite> message,
                     Net::StatusCallback, unsigned long long) override {
        return record(Sent{false, true, command, message ? message->SerializeAsString() : std::string()});
    }
    bool sendEmptyRequest(const unsigned& command, Net::StatusCallback, unsigned long long) override {
        return record(Sent{false, false, command, std::string()});
    }

    void setServerAddresses(std::vector<std::string>) override {}
    void setConnectionKey(const uint32_t*) override {}
    bool connect() override { return true; }
    void disconnect() override {}
    void onRelayData(const char*, unsigned) override {}
    void addConnectionStatusListener(Net::ConnectionStatusListenerPtr) override {}
    void removeConnectionStatusListener(Net::ConnectionStatusListenerPtr) override {}
    void addReplyHandler(Net::ReplyHandlerPtr) override {}
    void removeReplyHandler(Net::ReplyHandlerPtr) override {}
    void addPushHandler(Net::PushHandlerPtr) override {}
    void removePushHandler(Net::PushHandlerPtr) override {}
    void requireSignIn() override {}
    // Fails without being recorded, so a sign-in attempt does not appear in sent().
    bool sendSignInRequest(const unsigned&, boost::shared_ptr<google::protobuf::MessageLite>, Net::StatusCallback,
                           unsigned long long) override {
        return false;
    }
    void signedIn() override {}
    void setC2CMessageRouter(std::shared_ptr<Net::IZefC2CMessageRouter>) override {}
    void clearC2CMessageRouter(std::shared_ptr<Net::IZefC2CMessageRouter>) override {}

private:
    // Stores the request before asking accept, so it stays in the list even if accept returns
    // false or throws. The inner block releases the lock first. The request is copied into the
    // list because its command and body are still needed afterwards.
    bool record(Sent s) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            sent_.push_back(s);
        }
        return accept ? accept(s.command, s.body) : true;
    }

    mutable std::mutex mutex_;
    std::vector<Sent> sent_;
};

// A statistics manager that hands out what the test gives it and keeps what comes back.
class FakeStatsManager : public ZefCore::IStatsManager {
public:
    // With ready false each collection fails and leaves the caller's list untouched, but is still
    // counted and timed.
    FakeStatsManager(bool ready, std::vector<std::string> texts) : ready_(ready), texts_(std::move(texts)) {}

    // Texts for each later collection are made by this function instead (call number from 1).
    void setTextSource(std::function<std::vector<std::string>(int call)> source) {
        std::lock_guard<std::mutex> lock(mutex_);
        source_ = std::move(source);
    }

    // The incoming list is checked before it is overwritten, which is how a caller that reuses a
    // filled list is noticed.
    bool collectStats(std::vector<std::string>& texts) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++collectCalls_;
        collectTimes_.push_back(::Clock::steadyNow());
        if (!texts.empty()) ++nonEmptyInputs_;
        if (!ready_) return false;
        // The counter was raised above, so the first collection passes 1; a source set after two
        // collections first sees 3. The source runs with the mutex held and must not call this
        // fake's own locking methods.
        texts = source_ ? source_(collectCalls_) : texts_;
        return true;
    }
    void restoreUnsentStats(const std::string& text) override {
        std::lock_guard<std::mutex> lock(mutex_);
        restored_.push_back(text);
    }

    void recordJson(const Json::Value&) override {}
    void recordUnsentJson(const Json::Value&) override {}
    void recordActionCount(const std::string&, const std::string&, const unsigned&) override {}
    void recordInt(const std::string&, const std::string&, const unsigned&, const int&) override {}
    void recordUInt64(const std::string&, const std::string&, const unsigned&, const unsigned long long&) override {}
    void recordBool(const std::string&, const std::string&, const unsigned&, const bool&) override {}
    void recordTimestamp(const std::string&, const std::string&, const unsigned&, const unsigned long long&) override {}
    void recordActionStartTimestamp(const std::string&, const std::string&, const unsigned&,
                                    const unsigned long long&) override {}
    void recordActionEndTimestamp(const std::string&, const std::string&, const unsigned&,
                                  const unsigned long long&) override {}
    void recordString(const std::string&, const std::string&, const unsigned&, const std::string&,
                      const unsigned&) override {}
    void recordStatsInfo(boost::shared_ptr<Data::ZefStatsInfo>) override {}
    bool storeUnsentStatsToDB() override { return true; }

    int collectCalls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return collectCalls_;
    }
    // Collections that were handed a list that was not empty.
    int nonEmptyInputs() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return nonEmptyInputs_;
    }
    // Holds one time per collectStats call, failed ones included, so the gaps between neighbours
    // show how far apart the collections were.
    std::vector<::Clock::TimePoint> collectTimes() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return collectTimes_;
    }
    std::vector<std::string> restored() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return restored_;
    }

private:
    mutable std::mutex mutex_;
    const bool ready_;
    const std::vector<std::string> texts_;
    std::function<std::vector<std::string>(int)> source_;
    int collectCalls_ = 0;
    int nonEmptyInputs_ = 0;
    std::vector<::Clock::TimePoint> collectTimes_;
    std::vector<std::string> restored_;
};

// What a fake does when called.
enum class Behaviour { kNormal, kThrowStd, kThrowOther };

// The two throwing kinds take different handlers: the runtime_error is caught as std::exception
// and carries the text "link down", while the int is not and needs a handler such as catch (...).
inline void act(Behaviour behaviour) {
    if (behaviour == Behaviour::kThrowStd) throw std::runtime_error("link down");
    if (behaviour == Behaviour::kThrowOther) throw 7;
}

class FakeSessionManager : public ZefCore::ISessionManager {
public:
    explicit FakeSessionManager(Behaviour behaviour = Behaviour::kNormal) : behaviour_(behaviour) {}
    void initFromDatabase() override {}
    void sendTokenRequests() override {}
    bool getLaunchFlag() override { return false; }
    bool getSsoKey(boost::shared_ptr<Data::TokenInfo>&) override { return false; }
    bool getSessionToken(boost::shared_ptr<Data::TokenInfo>&, unsigned) override { return false; }
    bool getOAuthToken(boost::shared_ptr<Data::OAuthTokenInfo>&, unsigned, unsigned) override { return false; }
    void reconnectNow() override {}
    unsigned getReconnectState() override { return 0; }
    void logout(bool) override {}
    unsigned getCcu() override { return 0; }
    // Counts before acting, so a call that throws is counted too. The lock covers the counter
    // alone and is released before act runs.
    void updateShortTermLoginToken() override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ++calls_;
        }
        act(behaviour_);
    }
    int calls() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return calls_;
    }

private:
    mutable std::mutex mutex_;
    const Behaviour behaviour_;
    int calls_ = 0;
};

// Its counter is public and has no lock, so read it on the thread that runs the task or after that
// thread has finished.
class FakeUpdateProcessManager : public ZefGame::IUpdateProcessManager {
public:
    explicit FakeUpdateProcessManager(Behaviour behaviour = Behaviour::kNormal) : behaviour_(behaviour) {}
    bool startUpdateCheck() override {
        ++calls;
        act(behaviour_);
        return true;
    }
    int calls = 0;

private:
    const Behaviour behaviour_;
};

// Records what a registrar asks of the auto-task manager, including when it lets go of the
// registration handle, in one sequence.
class RecordingAutoTaskManager : public AutoTask::IAutoTaskManager {
public:
    // The number is the default interval in seconds for "register" and 0 for the other two kinds.
    struct Call {
        std::string what;  // "register", "unregister" or "release"
        std::string name;
        unsigned number = 0;
    };

    // When true, registrations are refused (an empty handle), as for a name already taken.
    bool refuse = false;

    boost::shared_ptr<void> registerTaskCreator(const std::string& name, AutoTask::AutoTaskCreator creator,
                                                unsigned defaultIntervalSeconds) override {
        // Logged before the refusal check, so a refused registration is recorded as well and its
        // creator can still be fetched with creatorOf. add takes the mutex itself and therefore
        // has to stay outside the locked block below.
        log_->add(Call{"register", name, defaultIntervalSeconds});
        {
            std::lock_guard<std::mutex> lock(log_->mutex);
            creators_.emplace_back(name, creator);
        }
        if (refuse) return boost::shared_ptr<void>();
        // The handle needs a non-null address to count as granted. This static byte supplies one,
        // and the custom deleter frees nothing; it just records the release when the last copy of
        // the handle goes.
        static char token;
        // A weak pointer lets the handle outlive the manager: once the log is gone, the release is
        // simply not recorded, and a handle that is still held does not keep the log alive.
        std::weak_ptr<Log> log = log_;
        return boost::shared_ptr<void>(&token, [log, name](void*) {
            if (auto l = log.lock()) l->add(Call{"release", name, 0});
        });
    }
    // Leaves creators_ alone, so creatorOf still finds the creator after the name was
    // unregistered.
    bool unregisterTaskCreator(const std::string& name) override {
        log_->add(Call{"unregister", name, 0});
        return true;
    }
    bool startTask(const std::string&) override { return true; }
    bool configureTask(const std::string&, unsigned) override { return true; }

    std::vector<Call> calls() const {
        std::lock_guard<std::mutex> lock(log_->mutex);
        return log_->calls;
    }
    // Returns the first creator registered under the name if there are several, and an empty one
    // if there is none.
    AutoTask::AutoTaskCreator creatorOf(const std::string& name) const {
        std::lock_guard<std::mutex> lock(log_->mutex);
        for (const auto& c : creators_) {
            if (c.first == name) return c.second;
        }
        return AutoTask::AutoTaskCreator();
    }

private:
    // Kept apart from the manager so that handle deleters can refer to it weakly. Its mutex also
    // guards the manager's creators_.
    struct Log {
        void add(Call c) {
            std::lock_guard<std::mutex> lock(mutex);
            calls.push_back(std::move(c));
        }
        std::mutex mutex;
        std::vector<Call> calls;
    };

    std::shared_ptr<Log> log_ = std::make_shared<Log>();
    std::vector<std::pair<std::string, AutoTask::AutoTaskCreator>> creators_;
};

}  // namespace AutoTaskFakes
