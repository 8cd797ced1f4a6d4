#pragma once

namespace Database {

// The host's database manager.
class IDatabaseManager {
public:
    virtual ~IDatabaseManager() = default;
};

}  // namespace Database
