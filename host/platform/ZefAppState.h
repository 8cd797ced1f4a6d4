#pragma once

namespace Zef {

// The application's state as the host sets it. Changes reach every Framework::ZefBaseStateObj.
enum AppState : int {
    // Starting up; the initial state.
    kAppStateStarting = 1,
    // Connected and signing in.
    kAppStateSigningIn = 2,
    // Signed in and running.
    kAppStateRunning = 3,
    // Ending (also after the server ended the session).
    kAppStateExiting = 4,
};

}  // namespace Zef
