#pragma once

#include <memory>
#include <string>

#include "app/CommandLine.h"
#include "app/SessionEvents.h"

namespace ZefCore { class IHubAddon; }
namespace ZefHost { class HostSetup; }

namespace ZefApp {

// Waits until everything posted to the logic thread so far has run; false after 30 s.
bool drainLogicThread();

// What the login module does, with zefhost in its place: the first stage, the login with the
// typed password, the second stage once signed in, the session token, with --session the held
// session (the user's world, status changes, lost connections, re-logins), the logout and the
// stop. The password is wiped as soon as the login manager holds its own copy. `events` gets
// the stop signals too. The exit code: 0 once signed in and out, 1 when the sign-in failed.
int runSignIn(ZefHost::HostSetup& host, ZefCore::IHubAddon& plugin, const Settings& settings, std::string& password,
              const std::shared_ptr<SessionEvents>& events);

}  // namespace ZefApp
