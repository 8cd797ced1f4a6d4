#include "host/framework/ZefBasePlugin.h"

#include "host/linkhub/Keys.h"
#include "host/linkhub/ObjBase.h"

namespace Framework {

ZefBasePlugin::~ZefBasePlugin() { releaseRegisteredObjs(); }

void ZefBasePlugin::registerObj(std::shared_ptr<void> obj) {
    if (!obj) return;
    std::lock_guard<std::mutex> lock(objsMutex_);
    if (objPointers_.insert(obj.get()).second) objs_.push_back(std::move(obj));
}

std::shared_ptr<ZefBasePlugin> ZefBasePlugin::getInstance() {
    return GetObjBase()->findObject<ZefBasePlugin>(Keys::kHubAddon);
}

void ZefBasePlugin::releaseRegisteredObjs() {
    std::vector<std::shared_ptr<void>> objs;
    {
        std::lock_guard<std::mutex> lock(objsMutex_);
        objs.swap(objs_);
        objPointers_.clear();
    }
    // Released outside the lock: a dying manager may use the getters itself.
    while (!objs.empty()) objs.pop_back();
}

}  // namespace Framework
