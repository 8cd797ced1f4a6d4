#pragma once

namespace ZefCore {

// The remembered logins of the machine.
class ILoginHistoryManager {
public:
    virtual ~ILoginHistoryManager() = default;

    // Whether this machine counts as a personal PC.
    virtual bool isPersonalPC() = 0;
};

}  // namespace ZefCore
