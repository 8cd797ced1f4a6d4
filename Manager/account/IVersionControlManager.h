#pragma once

#include <cstdint>

#include <boost/shared_ptr.hpp>

#include "host/datamodel/ListVersionInfo.h"

namespace ZefCore {

// The versions of the server lists the client caches, and the login information whose reply
// starts the refreshes after every sign-in. Plain versions are keyed by kind; records by
// (kind, id), where kind 1 (the buddy list) always has id 0. Slots after requestLoginInfo and
// initFromDatabase may be called from any thread; each takes only the manager's own lock and
// calls nothing back.
class IVersionControlManager {
public:
    virtual ~IVersionControlManager() = default;

    // Sends the login-information request.
    virtual void requestLoginInfo() = 0;
    virtual void initFromDatabase() = 0;
    // 0 when the kind was never set.
    virtual unsigned getListVersion(unsigned kind) = 0;
    // Stores the version as given (no comparison) and persists it.
    virtual void setListVersion(unsigned kind, unsigned version) = 0;
    // A new copy of the record in `out` and true; false with `out` untouched when there is none.
    virtual bool getListVersionInfo(int kind, uint64_t id, boost::shared_ptr<Data::ListVersionInfo>& out) = 0;
    // Replaces the record's counters, or inserts it, and persists it.
    virtual void setListVersionInfo(int kind, uint64_t id, boost::shared_ptr<Data::ListVersionInfo> record) = 0;
    virtual void removeListVersionInfo(int kind, uint64_t id) = 0;
};

}  // namespace ZefCore
