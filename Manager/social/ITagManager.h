#pragma once

namespace ZefCore {

// Buddy tags.
class ITagManager {
public:
    virtual ~ITagManager() = default;

    // Loads the cached records from the database.
    virtual void initFromDatabase() = 0;
    // Fetches the tag list and the tag relations again when the server's versions are newer.
    virtual void syncTagList(unsigned tagListVersion, unsigned tagRelationVersion) = 0;
};

}  // namespace ZefCore
