// The inside of SessionServer, shared by its source files (lifecycle and faults, commands, HTTP).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "schema/ZefData.pb.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/LoginServer.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/SessionServer.h"
#include "tests/support/World.h"

namespace ZefTest {

class SessionServer::Impl : public std::enable_shared_from_this<Impl> {
public:
    using Packet = LoopbackPeer::Packet;
    using Reply = LoopbackPeer::Reply;
    using Millis = std::chrono::milliseconds;

    // What a command handler decides; the caller logs, replies, relays and pushes.
    struct Outcome {
        uint32_t err = 0;
        std::string body;
        std::string about;  // what the log line says besides connection, command and result
        bool sync = false;  // relay request and reply to the account's other connections (496)
        bool silent = false;  // no reply (a report the client expects none to)
    };
    struct Push {
        int connection = 0;
        unsigned command = 0;
        std::string body;
    };

    Impl(World world, const Options& options);
    ~Impl();

    void start();
    void stop();

    // --- Commands (SessionServerCommands.cpp) -----------------------------------------------
    // The commands answered here; the login side answers its own.
    static const std::vector<unsigned>& servedCommands();
    std::vector<Reply> respond(const Packet& packet);
    void filterReply(const Packet& request, Reply& reply);
    // The handler of one command, under the lock; `uid` is the signed-in account (0 for 513).
    Outcome handle(unsigned command, uint64_t uid, int connection, const Packet& packet, std::vector<Push>& pushes);

    // --- Pushes, faults and time (SessionServer.cpp) ----------------------------------------
    void onLogin(int connection, uint64_t uid);
    void advance(Millis by);
    void runDue(Millis now);
    size_t pushStatusChanges(size_t count);
    size_t dropSignedIn();
    void timerLoop();

    // --- HTTP side (SessionServerHttp.cpp) ------------------------------------------------
    void startHttp();
    bool serveHttp(const HttpTestServer::Request& request, HttpTestServer::Response& response);
    std::vector<std::pair<uint32_t, std::string>> clientConfig() const;
    std::string httpBase() const;

    // --- Helpers ------------------------------------------------------------------------------
    // Signed-in connections by uid (outside the login side's lock; may be called under ours).
    std::map<int, uint64_t> signedIn() const;
    std::vector<int> connectionsOf(uint64_t uid, int except) const;
    void send(const std::vector<Push>& pushes);
    void log(const std::string& line);
    void changed();

    ZefData::UserStatus statusOf(const World::User& user) const;
    ZefData::UserBasicInfo basicOf(const World::User& user) const;
    ZefData::UserZefInfo zefOf(const World::User& user) const;
    ZefData::UserFullInfo fullOf(const World::User& user) const;
    ZefData::DiscussionInfo discussionOf(const World::Discussion& d) const;
    // Pushes 375 about `d` to the signed-in accounts among `members`, `uid`'s own excepted.
    void announceDiscussion(const ZefData::DiscussionInfoNotifyRequest& push, const std::set<uint64_t>& members,
                            uint64_t except, std::vector<Push>& pushes) const;
    // Pushes `command` with `body` to every signed-in connection whose account has `uid` as a buddy.
    void announceToBuddiesOf(uint64_t uid, unsigned command, const std::string& body, std::vector<Push>& pushes) const;

    Options options_;
    std::unique_ptr<LoopbackPeer> peer_;
    std::unique_ptr<LoginServer> login_;
    std::unique_ptr<HttpTestServer> http_;

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    World world_;
    Stats stats_;
    std::map<std::string, std::string> uploads_;  // upper-case hex file id -> picture
    uint64_t nextRequestId_ = 1;
    uint64_t random_ = 0x243F6A8885A308D3ull;  // the status pushes' sequence
    LoginServer::LogSink sink_;

    // Time base: milliseconds since the start (manual: moved by advance()).
    Millis now_{0};
    Millis lastRun_{0};
    Millis nextDrop_{0};
    double pushCredit_ = 0;
    std::map<int, Millis> kickDue_;
    std::chrono::steady_clock::time_point started_;
    std::thread timer_;
    bool stopping_ = false;
    std::condition_variable timerWake_;

    std::atomic<unsigned> replies_{0};
};

// One log line's start: "conn=3 cmd=322".
std::string lineOf(int connection, unsigned command);

}  // namespace ZefTest
