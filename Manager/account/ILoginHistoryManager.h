#pragma once

namespace ZefCore {

// The remembered logins of the machine.
class ILoginHistoryManager {
public:
    virtual ~ILoginHistoryManager() = default;
};

}  // namespace ZefCore
