#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/LoginServer.h"
#include "tests/support/World.h"

namespace ZefTest {

class LoopbackPeer;

// The other side of a whole session: the login exchange and the session commands (LoginServer),
// and every command a signed-in client sends after them, answered from a World: user records and
// statuses, the buddy list, tags, discussions, settings, games, the start-up reply. Changes one
// client makes are relayed to the account's other connections (push 496) and announced to the
// other accounts they concern (pushes 294, 296, 375). Lists carry versions: a client that asks
// with the versions it holds gets no unchanged list again.
//
// An HTTP side on a second port serves what the client downloads and uploads during a session:
// avatar pictures (both schemes) and the avatar upload, the application list and game icons,
// theme images. clientConfig() names the configuration values that point a client at it.
//
// Faults and pushes run on the server's own time base: a thread of the server, or, with
// Options::manualTime, only when advance() is called (for tests that must not wait).
//
// Every member may be called from any thread. The log sink gets one line per command and per
// push or fault; never a password, token, key or upload content.
class SessionServer {
public:
    // Result codes of this server beyond LoginServer's (header field 5). 115 is the one the client
    // knows by number ("not a buddy", taken by a delete as done).
    static constexpr uint32_t kResultUnknownCommand = 207;  // a command this server does not serve
    static constexpr uint32_t kResultNotFound = 210;        // no such user, tag, discussion or game
    static constexpr uint32_t kResultRefused = 211;         // not allowed: not the owner, over a limit, ...
    static constexpr uint32_t kResultDuplicate = 212;       // a tag of that name exists
    static constexpr uint32_t kResultNotABuddy = 115;

    struct Options {
        uint16_t port = 0;        // 0: a free port
        bool http = true;         // serve the HTTP side
        uint16_t httpPort = 0;    // 0: a free port
        uint32_t minVersion = 0;  // prepares with an older client version get 104
        // Status changes of buddies pushed per second while a client is signed in (0: none).
        double statusPushesPerSecond = 0;
        std::chrono::milliseconds dropEvery{0};   // close every signed-in connection this often
        std::chrono::milliseconds kickAfter{0};   // push the kick this long after each login
        std::chrono::milliseconds replyDelay{0};  // every reply goes out this much later
        unsigned garbageEvery = 0;                // every Nth reply gets an unparsable body
        bool manualTime = false;                  // the time base moves only with advance()
        bool record = true;                       // keep packets and HTTP requests for tests
    };

    // What the server did, counted.
    struct Stats {
        // By list name ("buddy_uids", "buddy_info", "tags", "relations", "discussions",
        // "members", "settings", "user_data", "basic", "zef", "full", "my_full"): how often the
        // list, or any record of it, went out, and how often a request found it unchanged.
        std::map<std::string, unsigned> sent;
        std::map<std::string, unsigned> unchanged;
        std::map<unsigned, unsigned> commands;  // requests answered, by command
        unsigned logins = 0;
        unsigned statusChanges = 0;  // buddies' statuses changed by the pushes
        unsigned drops = 0;          // connections closed by the drop fault
        unsigned kicks = 0;
        unsigned garbage = 0;
        unsigned unknownCommands = 0;
        unsigned httpRequests = 0;
        unsigned uploads = 0;
    };

    explicit SessionServer(World world);
    SessionServer(World world, const Options& options);
    ~SessionServer();
    SessionServer(const SessionServer&) = delete;
    SessionServer& operator=(const SessionServer&) = delete;

    // Adds an account to the login side and to the world; false with the reason (never the
    // password) when its name or uid is taken.
    bool addAccount(const LoginServer::Account& account, std::string& error);

    LoginServer& login();
    LoopbackPeer& peer();
    std::string address() const;
    uint16_t port() const;
    // 0 without an HTTP side.
    uint16_t httpPort() const;
    std::string httpUrl(const std::string& path) const;
    // Configuration ids and values that point a client's avatar, upload, application-list and
    // theme addresses at the HTTP side (empty without one).
    std::vector<std::pair<uint32_t, std::string>> clientConfig() const;

    void setLogSink(LoginServer::LogSink sink);

    // Moves the manual time base on and runs what became due (pushes, drops, kicks).
    void advance(std::chrono::milliseconds by);
    // The faults and pushes by hand: the number of status changes pushed, connections closed.
    size_t pushStatusChanges(size_t count);
    size_t dropSignedIn();

    World world() const;
    // Changes the world under the server's lock (a test setting up its case).
    void edit(const std::function<void(World&)>& change);
    Stats stats() const;
    // True once `pred` holds for the stats (checked at every change).
    bool waitFor(const std::function<bool(const Stats&)>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    class Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace ZefTest
