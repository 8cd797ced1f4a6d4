#pragma once

#include <unordered_map>

namespace ZefCore {

// The start-up information exchange.
class IUpdateCheckManager {
public:
    virtual ~IUpdateCheckManager() = default;

    // Copies out the newest client version, the highest client version of a data file that
    // needs an update and the table of those files (file id to the client's version, 0 when
    // the client lacks the file). Always true.
    virtual bool getUpdateInfo(unsigned& appVersion, unsigned& fileVersion,
                               std::unordered_map<unsigned, unsigned>& files) = 0;
    // Sends the start-up information request (command 513).
    virtual void sendInitInfoGetRequest() = 0;
    // Has the platform load the updater module and passes pnot on as the update pop-up
    // permission. False without a platform object.
    virtual bool launchUpdater(bool pnot) = 0;
};

}  // namespace ZefCore
