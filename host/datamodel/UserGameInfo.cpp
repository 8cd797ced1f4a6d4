/*
 * Copies a server message's game data into the plain record, leaving the time of receipt to the
 * caller.
 */
#include "host/datamodel/UserGameInfo.h"

#include "schema/ZefData.pb.h"

namespace Data {

void UserGameInfo::setInfo(const ZefData::GameUserInfo& info) {
    uid = info.uid();
    gameId = info.game_id();
    field4 = info.field4();
    field3 = info.field3();
    field5 = info.field5();
}

}  // namespace Data
