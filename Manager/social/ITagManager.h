#pragma once

namespace ZefCore {

// Buddy tags.
class ITagManager {
public:
    virtual ~ITagManager() = default;
};

}  // namespace ZefCore
