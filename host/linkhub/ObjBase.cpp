#include "host/linkhub/ObjBase.h"

#include <dlfcn.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdio>

#include "host/basekit/Logger.h"
#include "host/basekit/StringUtil.h"
#include "host/filesystem/PathHelper.h"
#include "host/linkhub/Keys.h"

namespace Framework {

namespace {

std::atomic<bool> g_aboutToTerminate{false};

std::string executableFolder() { return fshelper::PathHelper::executableFolder().string(); }

bool isHostModule(const std::wstring& moduleFile) {
    for (const wchar_t* key : Keys::kHostServices) {
        const std::wstring service(key);
        if (service.size() > moduleFile.size() && service.compare(0, moduleFile.size(), moduleFile) == 0 &&
            service[moduleFile.size()] == L'@') {
            return true;
        }
    }
    return false;
}

void defaultLoadFailure(const std::wstring& text, const std::wstring& caption) {
    std::string t = ZefUtils::WideToUtf8(text);
    std::string c = ZefUtils::WideToUtf8(caption);
    Logger::LogA(3, "ZefRegistry", "%s: %s", c.c_str(), t.c_str());
    std::fprintf(stderr, "%s\n%s\n", c.c_str(), t.c_str());
}

}  // namespace

struct ObjBase::InstanceDeleter {
    ObjBase* registry;
    std::shared_ptr<ClassInfo> info;
    std::wstring key;
    void operator()(void* obj) const { registry->destroyObject(key, info, obj); }
};

struct ObjBase::HandleDeleter {
    ObjBase* registry;
    std::wstring key;
    void operator()(void*) const { registry->unregisterClass(key); }
};

ObjBase::ObjBase() : moduleFolder_(executableFolder()), defaultModuleFolder_(moduleFolder_) {}

std::shared_ptr<void> ObjBase::registerClass(std::wstring key, std::function<void*()> creator,
                                             std::function<void(void*)> destroyer) {
    auto info = std::make_shared<ClassInfo>();
    info->creator = std::move(creator);
    info->destroyer = std::move(destroyer);
    std::shared_ptr<ClassInfo> replaced;
    RegistrationObserver observer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::shared_ptr<ClassInfo>& slot = classes_[key];
        replaced = std::move(slot);
        slot = std::move(info);
        observer = registrationObserver_;
    }
    if (observer) observer(key, true);
    // A non-null token whose release withdraws the key; it points at no object of its own.
    static char token;
    return std::shared_ptr<void>(static_cast<void*>(&token), HandleDeleter{this, std::move(key)});
}

std::shared_ptr<void> ObjBase::findObjectUntyped(const std::wstring& key) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = instances_.find(key);
    if (it == instances_.end()) return nullptr;
    std::shared_ptr<void> obj = it->second.lock();
    return obj && obj.get() ? obj : nullptr;
}

std::shared_ptr<void> ObjBase::getObjectUntyped(std::wstring key) {
    const std::thread::id self = std::this_thread::get_id();
    {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            auto it = instances_.find(key);
            if (it != instances_.end()) {
                std::shared_ptr<void> obj = it->second.lock();
                if (obj && obj.get()) return obj;
            }
            // Another thread is creating this key's object: wait for it rather than making a
            // second one. The creating thread itself (a creator that asks for its own key)
            // does not wait, so it cannot deadlock.
            auto creating = creating_.find(key);
            if (creating == creating_.end() || creating->second == self) break;
            created_.wait(lock);
        }
        creating_.emplace(key, self);
    }

    struct CreatingMark {
        ObjBase* registry;
        const std::wstring& key;
        std::thread::id self;
        ~CreatingMark() {
            std::lock_guard<std::mutex> lock(registry->mutex_);
            auto it = registry->creating_.find(key);
            if (it != registry->creating_.end() && it->second == self) registry->creating_.erase(it);
            registry->created_.notify_all();
        }
    } mark{this, key, self};

    std::shared_ptr<ClassInfo> info = loadModule(key);
    if (!info) return nullptr;

    InstanceDeleter deleter{this, info, key};
    void* raw = info->creator ? info->creator() : nullptr;
    // If wrapping throws, shared_ptr hands `raw` to the deleter before the exception leaves.
    std::shared_ptr<void> obj(raw, std::move(deleter));
    {
        std::lock_guard<std::mutex> lock(mutex_);
        instances_[key] = obj;
    }
    return obj;
}

std::shared_ptr<ObjBase::ClassInfo> ObjBase::loadModule(std::wstring key) {
    size_t at = key.find(L'@');
    const std::wstring moduleFile = at == std::wstring::npos ? std::wstring() : key.substr(0, at);
    std::function<void()> reattach;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = classes_.find(key);
        if (it != classes_.end()) return it->second;
        if (moduleFile.empty()) return nullptr;
        // The host's own services are registered when it starts, not loaded from files: one that
        // is not there is missing, and the host told so once when it started.
        if (isHostModule(moduleFile)) return nullptr;
        if (ModuleRecord* module = findModule(moduleFile)) {
            // Loaded already: never loaded twice. Withdrawn registrations are made again; while
            // they are being made or withdrawn the key is simply missing, so that a look-up from
            // inside a withdrawal cannot wait for the withdrawal.
            if (module->state != ModuleState::Detached) return nullptr;
            module->state = ModuleState::Attaching;
            module->attachOrder = ++attachCount_;
            reattach = module->attach;
        } else if (loadedModules_.count(moduleFile)) {
            return nullptr;
        }
    }
    if (reattach) {
        reattach();
        std::lock_guard<std::mutex> lock(mutex_);
        if (ModuleRecord* module = findModule(moduleFile)) module->state = ModuleState::Attached;
        auto it = classes_.find(key);
        return it == classes_.end() ? nullptr : it->second;
    }

    const std::string path = moduleFolder() + "/" + moduleLibraryName(moduleFile);
    // Loaded by absolute path only, never through the loader's search order. Never unloaded:
    // signals, deleters and type records a module hands to others live in its library, and a
    // run of one of its tasks may be under way at any moment.
    errno = 0;
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) {
        const int code = errno;
        const char* err = ::dlerror();
        showLoadFailure(moduleFile, static_cast<uint32_t>(code),
                        err ? ZefUtils::Utf8ToWide(err) : std::wstring());
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    loadedModules_.insert(moduleFile);
    auto it = classes_.find(key);
    return it == classes_.end() ? nullptr : it->second;
}

ObjBase::ModuleRecord* ObjBase::findModule(const std::wstring& moduleFile) {
    for (ModuleRecord& module : modules_) {
        if (module.file == moduleFile) return &module;
    }
    return nullptr;
}

void ObjBase::addModule(const std::wstring& moduleFile, std::function<void()> attach, std::function<void()> detach) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (findModule(moduleFile)) return;
        ModuleRecord record;
        record.file = moduleFile;
        record.attach = attach;
        record.detach = std::move(detach);
        record.attachOrder = ++attachCount_;
        modules_.push_back(std::move(record));
        loadedModules_.insert(moduleFile);
    }
    if (attach) attach();
    std::lock_guard<std::mutex> lock(mutex_);
    if (ModuleRecord* module = findModule(moduleFile)) module->state = ModuleState::Attached;
}

void ObjBase::withdrawModules() {
    for (;;) {
        std::wstring file;
        std::function<void()> detach;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            ModuleRecord* last = nullptr;
            for (ModuleRecord& module : modules_) {
                if (module.state == ModuleState::Attached && (!last || module.attachOrder > last->attachOrder)) {
                    last = &module;
                }
            }
            if (!last) return;
            last->state = ModuleState::Detaching;
            file = last->file;
            detach = last->detach;
        }
        if (detach) detach();
        std::lock_guard<std::mutex> lock(mutex_);
        if (ModuleRecord* module = findModule(file)) module->state = ModuleState::Detached;
    }
}

void ObjBase::showLoadFailure(const std::wstring& moduleFile, uint32_t code,
                              const std::wstring& systemText) {
    std::wstring text;
    if (!systemText.empty()) {
        text = L"Morvia could not load " + moduleFile + L".\nError: " + systemText +
               L"\nPlease try again later or reinstall the product";
    } else {
        text = L"Morvia could not load " + moduleFile + L" (Error code: " +
               std::to_wstring(static_cast<int32_t>(code)) +
               L").\nPlease try again later or reinstall the product";
    }
    LoadFailureHook hook;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        hook = loadFailureHook_;
    }
    // Shown with no lock held: the hook may block until the user answers.
    if (hook) {
        hook(text, L"ERROR");
    } else {
        defaultLoadFailure(text, L"ERROR");
    }
}

void ObjBase::destroyObject(const std::wstring& key, const std::shared_ptr<ClassInfo>& info, void* obj) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = instances_.find(key);
        // Only a dead entry is erased: a newer object of the key that was stored meanwhile
        // stays reachable.
        if (it != instances_.end() && it->second.expired()) instances_.erase(it);
    }
    if (info && info->destroyer) info->destroyer(obj);
}

void ObjBase::unregisterClass(const std::wstring& key) {
    if (IsAboutToTerminate()) return;
    std::shared_ptr<ClassInfo> removed;
    RegistrationObserver observer;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = classes_.find(key);
        if (it == classes_.end()) return;
        removed = std::move(it->second);
        classes_.erase(it);
        observer = registrationObserver_;
    }
    if (observer) observer(key, false);
}

void ObjBase::setRegistrationObserver(RegistrationObserver observer) {
    std::lock_guard<std::mutex> lock(mutex_);
    registrationObserver_ = std::move(observer);
}

void ObjBase::setModuleFolder(const std::string& folder) {
    std::lock_guard<std::mutex> lock(mutex_);
    moduleFolder_ = folder.empty() ? defaultModuleFolder_ : folder;
}

void ObjBase::setDefaultModuleFolder(const std::string& folder) {
    std::lock_guard<std::mutex> lock(mutex_);
    defaultModuleFolder_ = folder.empty() ? executableFolder() : folder;
    moduleFolder_ = defaultModuleFolder_;
}

std::string ObjBase::moduleFolder() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return moduleFolder_;
}

void ObjBase::setLoadFailureHook(LoadFailureHook hook) {
    std::lock_guard<std::mutex> lock(mutex_);
    loadFailureHook_ = std::move(hook);
}

std::vector<std::wstring> ObjBase::loadedModules() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::vector<std::wstring>(loadedModules_.begin(), loadedModules_.end());
}

bool ObjBase::isRegistered(const std::wstring& key) const {
    std::lock_guard<std::mutex> lock(mutex_);
    return classes_.count(key) != 0;
}

std::string ObjBase::moduleLibraryName(const std::wstring& moduleFile) {
    std::string name = ZefUtils::WideToUtf8(moduleFile);
    // Only a plain file name may name a module: anything that could leave the module folder
    // is kept as text that no file will match.
    for (char& c : name) {
        if (c == '/') c = '_';
    }
    const std::string dll = ".dll";
    if (name.size() > dll.size()) {
        std::string tail = name.substr(name.size() - dll.size());
        for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        if (tail == dll) name.erase(name.size() - dll.size());
    }
    return "lib" + name + ".so";
}

std::shared_ptr<ObjBase> GetObjBase() {
    static ObjBase* const registry = new ObjBase();
    return std::shared_ptr<ObjBase>(registry, [](ObjBase*) {});
}

bool IsAboutToTerminate() { return g_aboutToTerminate.load(std::memory_order_acquire); }

void SetAboutToTerminate(bool terminating) {
    g_aboutToTerminate.store(terminating, std::memory_order_release);
}

}  // namespace Framework
