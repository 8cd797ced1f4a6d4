#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>

#include "host/datamodel/DataFwd.h"

namespace ZefCore {

// List versions and the login information.
class IVersionControlManager {
public:
    virtual ~IVersionControlManager() = default;

    virtual void initFromDatabase() = 0;
    // Sends the login-information request.
    virtual void requestLoginInfo() = 0;
    // A copy of the record of (kind, id); false, `out` untouched, when there is none.
    virtual bool getListVersionInfo(int kind, uint64_t id, boost::shared_ptr<Data::ListVersionInfo>& out) = 0;
};

}  // namespace ZefCore
