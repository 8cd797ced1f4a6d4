/*
 * Fills a plain record from the server message; the converting constructor goes through setInfo(),
 * so both ways give the same values and mark it valid.
 */
#include "host/datamodel/UserKezInfo.h"

#include "schema/ZefData.pb.h"

namespace Data {

UserKezInfo::UserKezInfo(const ZefData::UserKezInfo& kez) { setInfo(kez); }

void UserKezInfo::setInfo(const ZefData::UserKezInfo& message) {
    uid = message.uid();
    value2 = message.points();
    value3 = message.level();
    value4 = message.field4();
    value5 = message.field5();
    value6 = message.field6();
    value7 = message.field7();
    value8 = message.field8();
    valid = true;
}

}  // namespace Data
