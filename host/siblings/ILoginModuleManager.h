#pragma once

namespace ZefLogin {

// The login module's manager, as this module sees it. The login module (a sibling module that
// owns the sign-in window) is outside this system; only the entry this module calls is real.
class ILoginManager {
public:
    virtual ~ILoginManager() = default;
    // Entries of the login module that nothing here calls; kept so that notifyVersionOutdated
    // sits where the login module expects it.
    virtual void unusedEntry1() {}
    virtual void unusedEntry2() {}
    virtual void unusedEntry3() {}
    // The servers require a newer client: the login module takes over (it offers the update and
    // stops signing in).
    virtual void notifyVersionOutdated() = 0;
};

}  // namespace ZefLogin
