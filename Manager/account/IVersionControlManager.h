#pragma once

#include <cstdint>

#include <boost/shared_ptr.hpp>

#include "host/datamodel/ListVersionInfo.h"

namespace ZefCore {

// List versions and the login information.
class IVersionControlManager {
public:
    virtual ~IVersionControlManager() = default;

    virtual void initFromDatabase() = 0;
    // Sends the login-information request.
    virtual void requestLoginInfo() = 0;

    // Version records keyed by (kind, id); any thread, they take only the manager's own lock.
    // False, and `out` untouched, when there is no record.
    virtual bool getListVersionInfo(int kind, uint64_t id, boost::shared_ptr<Data::ListVersionInfo>& out) = 0;
    // Replaces the counters of the record under (kind, id) or inserts it, and stores it.
    virtual void setListVersionInfo(int kind, uint64_t id, boost::shared_ptr<Data::ListVersionInfo> record) = 0;
    virtual void removeListVersionInfo(int kind, uint64_t id) = 0;
};

}  // namespace ZefCore
