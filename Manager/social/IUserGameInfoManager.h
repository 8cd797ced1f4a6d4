#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>
#include <vector>

#include "host/datamodel/DataFwd.h"

namespace ZefCore {

// One game asked about by getGameInfoList: the game id, then a word the manager does not read.
struct GameInfoEntry {
    uint32_t gameId = 0;
    uint32_t unused = 0;
};

// The games that users play: per game a short record (name, icon, display flags), per user the
// recent game list and per user and game the game data record. Answers from its caches at once;
// a missing or stale fact is asked for and announced later by a named signal.
class IUserGameInfoManager {
public:
    virtual ~IUserGameInfoManager() = default;

    // Drops the posted work and the downloads still running for the manager.
    virtual void uninit() = 0;
    // Loads the cached records from the database.
    virtual void initFromDatabase() = 0;
    // Appends the user's entries whose game is valid and displayable; false when no list is
    // cached for the user.
    virtual bool getUserRecentGameList(uint64_t uid,
                                       std::vector<boost::shared_ptr<Data::UserRecentGameListInfo>>& out) = 0;
    // True with a copy of the cached record; `out` is untouched when there is none.
    virtual bool getUserGameInfo(uint64_t uid, unsigned gameId, boost::shared_ptr<Data::UserGameInfo>& out) = 0;
    // One icon path per entry, in order; empty for a game without a displayable record.
    virtual bool getGameInfoList(const std::vector<GameInfoEntry>& games, std::vector<std::wstring>& iconPaths) = 0;
    // The current record's name (UTF-8), empty when unknown; always true.
    virtual bool getGameName(unsigned gameId, std::string& name) = 0;
    // Whether the game's record is expired (with checkIcon: or its icon file is missing); an
    // expired record is asked for.
    virtual bool refreshGameInfoIfExpired(unsigned gameId, bool checkIcon) = 0;
    // True for an unknown game and for a valid, displayable one.
    virtual bool isGameDisplayable(unsigned gameId) = 0;
};

}  // namespace ZefCore
