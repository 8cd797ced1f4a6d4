// Fuzz target: sign-in and the session: the login manager driven by login prepare and login
// replies, the session manager by token, heartbeat, logout and OAuth replies and the kick push,
// between sign-ins, token requests and logouts. Whatever comes, no handler throws and every
// sign-in ends at most once.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "Manager/account/LoginManager.h"
#include "Manager/account/SessionManager.h"
#include "fuzz/support/FuzzCheck.h"
#include "fuzz/support/PacketRig.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "host/datamodel/LoginInfo.h"
#include "schema/Commands.h"
#include "tests/support/SignalRecorder.h"

namespace {

using namespace ZefData::Cmd;
using CodeSig = void(unsigned int, boost::shared_ptr<Data::LoginInfo>);

boost::shared_ptr<Data::LoginInfo> loginOf(ZefFuzz::Input& input) {
    auto record = boost::make_shared<Data::LoginInfo>();
    record->account = input.byte() & 1 ? "alice" : input.bytes(input.byte() % 8);
    record->credential = input.byte() & 1 ? "Secr3t-pa55word" : input.bytes(input.byte() % 8);
    record->loginMode = input.byte() % 6;
    return record;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ZefFuzz::Input input(data, size);
    ZefFuzz::PacketRig rig;
    ZefTest::SignalRecorder signals;
    signals.record<void(boost::shared_ptr<Data::LoginInfo>)>("LoginComplete");
    signals.record<CodeSig>("LoginError");
    signals.record<CodeSig>("LoginStatusError");
    signals.record<void()>("LoginConnectToNetworkFailed");
    size_t logins = 0;
    // The blocking token getters give what they hold at once: the replies they would wait for
    // come from this thread, after the call.
    static const bool noWaits = ZefFuzz::host().config()->setInt(Config::Ids::kTokenGetterMaxWait, 0);
    FUZZ_CHECK(noWaits);
    {
        ZefCore::LoginManager login;
        ZefCore::SessionManager session;
        login.setPreLoginReady(true);
        const std::vector<ZefFuzz::PacketRig::Action> actions{
            [&](ZefFuzz::Input& in) {
                ++logins;
                login.login(loginOf(in));
            },
            [&](ZefFuzz::Input&) { login.cancelLogin(); },
            [&](ZefFuzz::Input&) { login.refreshCaptcha(); },
            [&](ZefFuzz::Input&) { session.sendTokenRequests(); },
            [&](ZefFuzz::Input&) { session.updateShortTermLoginToken(); },
            [&](ZefFuzz::Input& in) { session.logout(in.byte() & 1); },
        };
        rig.run(input,
                {kLoginPrepare, kLogin, kLoginTokenGet, kSessionTokenGet, kSsoKeyGet, kAppOauthLogin, kHeartbeat,
                 kLogout, kSessionKicked},
                actions);
        uint64_t uid = 0;
        uint32_t status = 0;
        login.getLoginUid(uid, status);
        session.getReconnectState();
    }
    rig.drain();
    const size_t ends = signals.count("LoginComplete") + signals.count("LoginError") +
                        signals.count("LoginStatusError") + signals.count("LoginConnectToNetworkFailed");
    FUZZ_CHECK(ends <= logins);
    return 0;
}
