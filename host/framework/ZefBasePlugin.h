#pragma once

#include <memory>
#include <mutex>
#include <unordered_set>
#include <vector>

namespace Framework {

// Base of every plug-in object. Keeps the objects that the module's typed getters hand out
// alive for as long as the plug-in object lives.
class ZefBasePlugin {
public:
    ZefBasePlugin();
    virtual ~ZefBasePlugin();

    virtual void init() = 0;
    virtual void uninit() = 0;

    // Keeps `obj` alive while the plug-in lives. Empty pointers are ignored, and an object
    // handed over again is kept once: the getters call this on every use.
    virtual void registerObj(std::shared_ptr<void> obj);

    // The live plug-in object of this process ("hubaddon.dll@hubaddon"), or empty. Never
    // creates it.
    static std::shared_ptr<ZefBasePlugin> getInstance();

    // Hands `obj` to the live plug-in object to keep (see registerObj), without taking a
    // reference to the plug-in: a reference taken here on a worker or the logic thread could
    // be the last one and destroy the plug-in there, in the middle of its own stage. The
    // plug-in stays where its host keeps it and dies on the thread that lets it go.
    static void keepWithInstance(std::shared_ptr<void> obj);
    // Stops handing objects to `plugin`. Called by whoever destroys a plug-in, before the
    // destruction starts: a hand-over still under way is waited for, and none reaches the
    // object while it is torn down (its destructor may wait for a stage that keeps running).
    static void retire(ZefBasePlugin* plugin);

protected:
    // Drops every kept object, last kept first.
    void releaseRegisteredObjs();

private:
    std::mutex objsMutex_;
    std::vector<std::shared_ptr<void>> objs_;
    std::unordered_set<const void*> objPointers_;
};

}  // namespace Framework
