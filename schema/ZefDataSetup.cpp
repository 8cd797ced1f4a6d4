#include "schema/ZefDataSetup.h"

#include <mutex>

#include <google/protobuf/stubs/common.h>

#include "schema/ZefData.pb.h"
#include "schema/ZefDataMessages.h"

namespace ZefData {

namespace {

void setUpOnce() {
    GOOGLE_PROTOBUF_VERIFY_VERSION;
    // default_instance() of a 3.21 lite message hands out a constant-initialised object; reading
    // each one here pins the order and keeps the first use off the hot paths.
#define ZEF_TOUCH_DEFAULT(Name) static_cast<void>(&Name::default_instance());
    ZEF_DATA_FOR_EACH_MESSAGE(ZEF_TOUCH_DEFAULT)
#undef ZEF_TOUCH_DEFAULT
}

}  // namespace

void protobuf_AddDesc_ZefData_2eproto() {
    static std::once_flag once;
    std::call_once(once, setUpOnce);
}

}  // namespace ZefData
