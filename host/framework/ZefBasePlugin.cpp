#include "host/framework/ZefBasePlugin.h"

#include "host/linkhub/Keys.h"
#include "host/linkhub/ObjBase.h"

namespace Framework {

namespace {

// The live plug-in object of the process, for keepWithInstance. A process has one plug-in;
// the newest one alive wins. Guarded by liveMutex(), which the plug-in's destructor takes
// before its kept objects go.
ZefBasePlugin* g_live = nullptr;

std::mutex& liveMutex() {
    static std::mutex* const mutex = new std::mutex();
    return *mutex;
}

}  // namespace

ZefBasePlugin::ZefBasePlugin() {
    std::lock_guard<std::mutex> lock(liveMutex());
    g_live = this;
}

ZefBasePlugin::~ZefBasePlugin() {
    {
        std::lock_guard<std::mutex> lock(liveMutex());
        if (g_live == this) g_live = nullptr;
    }
    releaseRegisteredObjs();
}

void ZefBasePlugin::retire(ZefBasePlugin* plugin) {
    std::lock_guard<std::mutex> lock(liveMutex());
    if (g_live == plugin) g_live = nullptr;
}

void ZefBasePlugin::keepWithInstance(std::shared_ptr<void> obj) {
    std::lock_guard<std::mutex> lock(liveMutex());
    if (g_live) g_live->registerObj(std::move(obj));
}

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
