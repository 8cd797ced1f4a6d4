#include "host/datamodel/UserKezInfo.h"

#include "schema/ZefData.pb.h"

namespace Data {

UserKezInfo::UserKezInfo(const ZefData::UserKezInfo& kez)
    : uid(kez.uid()),
      value2(kez.points()),
      value3(kez.level()),
      value4(kez.field4()),
      value5(kez.field5()),
      value6(kez.field6()),
      value7(kez.field7()),
      value8(kez.field8()),
      valid(true) {}

}  // namespace Data
