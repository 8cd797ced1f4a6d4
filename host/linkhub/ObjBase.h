#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace Framework {

// The process-wide object registry. Every module publishes its objects here under a key of the
// form "module.dll@Object" and gets everybody else's objects out of it. The registry keeps no
// object alive by itself: it holds a weak reference to each live object, and an object lives
// exactly as long as somebody holds a shared pointer to it.
class ObjBase {
public:
    struct ClassInfo {
        std::function<void*()> creator;
        std::function<void(void*)> destroyer;
    };

    // Shows a load-failure message (text, caption). The host sets its own; the default logs
    // the text at level 3 and writes it to stderr.
    using LoadFailureHook = std::function<void(const std::wstring& text, const std::wstring& caption)>;

    ObjBase();
    ObjBase(const ObjBase&) = delete;
    ObjBase& operator=(const ObjBase&) = delete;

    // Registers a class under a key. Releasing the last copy of the returned handle removes
    // the class again (unless the process is about to terminate).
    std::shared_ptr<void> registerClass(std::wstring key, std::function<void*()> creator,
                                        std::function<void(void*)> destroyer);

    // The live object of a key, or a new one from the key's creator, loading the key's module
    // first when the key is not registered. Empty when there is none and none can be made.
    // A key must always be requested as the interface whose pointer its creator returns.
    template <class T>
    std::shared_ptr<T> getObject(std::wstring key) {
        std::shared_ptr<void> obj = getObjectUntyped(std::move(key));
        return std::shared_ptr<T>(obj, static_cast<T*>(obj.get()));
    }

    // The live object of a key, never creating one and never loading a module.
    template <class T>
    std::shared_ptr<T> findObject(const std::wstring& key) {
        std::shared_ptr<void> obj = findObjectUntyped(key);
        return std::shared_ptr<T>(obj, static_cast<T*>(obj.get()));
    }

    // The class record of a key, loading the key's module first when the key is not
    // registered; empty when there is still no record. The module files of the host's own
    // services (Keys::kHostServices) are never loaded: their keys are registered or missing. A module is loaded once and stays loaded
    // for the life of the process: a miss on a module that is loaded already never loads it
    // again; if its registrations were withdrawn (withdrawModules), they are made again.
    std::shared_ptr<ClassInfo> loadModule(std::wstring key);

    // --- Module registrations ----------------------------------------------------------------
    // Called by a module's load-time code: `attach` makes every registration of the module and
    // runs now; `detach` withdraws them all. Both run on the calling thread with no lock held.
    void addModule(const std::wstring& moduleFile, std::function<void()> attach, std::function<void()> detach);
    // Withdraws the registrations of every module, the last attached first. Look-ups of a
    // module's keys made while it withdraws find nothing rather than wait. The host calls this
    // when it stops; the modules stay loaded.
    void withdrawModules();

    // Tells the user that a module could not be loaded. `systemText` is the system's text for
    // the failure; when it is empty the code-only message is shown.
    void showLoadFailure(const std::wstring& moduleFile, uint32_t code,
                         const std::wstring& systemText = std::wstring());

    // --- Host set-up -----------------------------------------------------------------------
    // The folder in which "name.dll" is looked for as "libname.so". Defaults to the default
    // folder (below); an empty `folder` goes back to it.
    void setModuleFolder(const std::string& folder);
    std::string moduleFolder() const;
    // The default module folder: the folder of the running executable unless set here (a
    // program that links a module statically points it where that module's library cannot be
    // found, so that no look-up loads a second copy). Sets the module folder too.
    void setDefaultModuleFolder(const std::string& folder);
    // Installs the load-failure hook; an empty function restores the default.
    void setLoadFailureHook(LoadFailureHook hook);
    // Module file names ("name.dll") whose library has been loaded.
    std::vector<std::wstring> loadedModules() const;
    // Whether a key has a class record, without loading anything.
    bool isRegistered(const std::wstring& key) const;
    // Told of every registration (true) and withdrawal (false) of a key, after it happened, on
    // the thread that made it. For the host's diagnostics and tests; an empty function removes it.
    using RegistrationObserver = std::function<void(const std::wstring& key, bool registered)>;
    void setRegistrationObserver(RegistrationObserver observer);

    // The shared library file a module file name maps to ("zefnet.dll" -> "libzefnet.so").
    static std::string moduleLibraryName(const std::wstring& moduleFile);

private:
    struct InstanceDeleter;
    struct HandleDeleter;
    friend struct InstanceDeleter;
    friend struct HandleDeleter;

    std::shared_ptr<void> getObjectUntyped(std::wstring key);
    std::shared_ptr<void> findObjectUntyped(const std::wstring& key);
    void destroyObject(const std::wstring& key, const std::shared_ptr<ClassInfo>& info, void* obj);
    void unregisterClass(const std::wstring& key);

    mutable std::mutex mutex_;
    std::map<std::wstring, std::shared_ptr<ClassInfo>> classes_;
    std::map<std::wstring, std::weak_ptr<void>> instances_;
    // Keys whose object is being created right now, with the creating thread: a second thread
    // asking for the same key waits for that object instead of making a second one.
    std::map<std::wstring, std::thread::id> creating_;
    std::condition_variable created_;

    std::string moduleFolder_;
    std::string defaultModuleFolder_;
    LoadFailureHook loadFailureHook_;
    RegistrationObserver registrationObserver_;
    std::set<std::wstring> loadedModules_;

    enum class ModuleState { Attaching, Attached, Detaching, Detached };
    struct ModuleRecord {
        std::wstring file;
        std::function<void()> attach;
        std::function<void()> detach;
        ModuleState state = ModuleState::Attaching;
        uint64_t attachOrder = 0;
    };
    ModuleRecord* findModule(const std::wstring& moduleFile);
    std::vector<ModuleRecord> modules_;
    uint64_t attachCount_ = 0;
};

// The process-wide registry. It is never destroyed, so it outlives every object and handle it
// hands out, whatever order the process's statics are torn down in.
std::shared_ptr<ObjBase> GetObjBase();

// True once the process has begun to exit.
bool IsAboutToTerminate();
// Set by the host when it begins to exit (and by tests).
void SetAboutToTerminate(bool terminating);

}  // namespace Framework
