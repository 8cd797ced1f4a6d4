#pragma once

#include <memory>
#include <new>
#include <type_traits>

#include "host/basekit/Logger.h"
#include "host/basekit/StringUtil.h"
#include "host/framework/ZefBasePlugin.h"
#include "host/linkhub/ObjBase.h"

namespace ZefCore {

// Registers Class under `key`, requested as Interface. The creator only constructs the object;
// the destroyer deletes it through Interface's virtual destructor (a null object is ignored), a
// plug-in object retired first (Framework::ZefBasePlugin::retire).
// Releasing the returned handle withdraws the key.
template <class Interface, class Class>
std::shared_ptr<void> registerModuleClass(const wchar_t* key) {
    return Framework::GetObjBase()->registerClass(
        key,
        [key]() -> void* {
            try {
                return static_cast<Interface*>(new Class());
            } catch (const std::exception& e) {
                Logger::LogA(3, "ZefMain", "create_object_failed|key=%s, err=%s", ZefUtils::WideToUtf8(key).c_str(),
                             e.what());
                return nullptr;
            }
        },
        [](void* object) {
            Interface* typed = static_cast<Interface*>(object);
            if constexpr (std::is_base_of<Framework::ZefBasePlugin, Class>::value) {
                if (typed) Framework::ZefBasePlugin::retire(static_cast<Class*>(typed));
            }
            delete typed;
        });
}

// As registerModuleClass, for a class whose object loads its contents when it is made: the
// creator constructs it, then runs initFromFile and initFromDatabase. A throw from any step is
// logged and gives no object.
template <class Interface, class Class>
std::shared_ptr<void> registerLoadingModuleClass(const wchar_t* key) {
    return Framework::GetObjBase()->registerClass(
        key,
        [key]() -> void* {
            try {
                std::unique_ptr<Class> object(new Class());
                object->initFromFile();
                object->initFromDatabase();
                return static_cast<Interface*>(object.release());
            } catch (const std::exception& e) {
                Logger::LogA(3, "ZefMain", "create_object_failed|key=%s, err=%s", ZefUtils::WideToUtf8(key).c_str(),
                             e.what());
                return nullptr;
            }
        },
        [](void* object) { delete static_cast<Interface*>(object); });
}

}  // namespace ZefCore
