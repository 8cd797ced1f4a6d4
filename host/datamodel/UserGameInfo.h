#pragma once

#include <cstdint>
#include <string>

namespace ZefData {
class GameUserInfo;
}

namespace Data {

// One user's game data for one game. A plain value.
class UserGameInfo {
public:
    // Copies the message's user, game, texts and number; `updateTime` stays as it is.
    void setInfo(const ZefData::GameUserInfo& info);

    uint64_t uid = 0;
    uint32_t gameId = 0;
    std::string field4;
    std::string field3;
    uint64_t field5 = 0;
    // Seconds since 1970 when the record was last received from the server.
    uint64_t updateTime = 0;
};

}  // namespace Data
