#pragma once

namespace ZefCore {

// Buddy tags.
class ITagManager {
public:
    virtual ~ITagManager() = default;

    // Loads the cached records from the database.
    virtual void initFromDatabase() = 0;
};

}  // namespace ZefCore
