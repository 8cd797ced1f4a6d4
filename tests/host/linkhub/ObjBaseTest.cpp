/*
 * Exercises a registry that maps wide-string keys, written as module@class, to creator and
 * destroyer pairs and shares one live object per key. A lookup hands out the live object if there
 * is one, otherwise runs the registered creator; for an unregistered key it can try to load the
 * module named before the '@' and reports a failure through a hook. The fixture cases count
 * creations, destructions and reported failures on a private registry. The last case works on the
 * process-wide registry with a real library, so it puts back the hook and folder it changes.
 */
#include "host/linkhub/ObjBase.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "host/filesystem/PathHelper.h"
#include "host/linkhub/Keys.h"
#include "tests/fixtures/regfixture/RegFixture.h"

namespace {

struct Widget {
    explicit Widget(int v) : value(v) {}
    virtual ~Widget() = default;
    int value;
};

// A registry of its own per test, with its load-failure box recorded instead of shown.
class ObjBaseTest : public ::testing::Test {
protected:
    ObjBaseTest() {
        // Both vectors grow together, so boxes[i] and captions[i] belong to the same failure.
        registry.setLoadFailureHook([this](const std::wstring& text, const std::wstring& caption) {
            boxes.push_back(text);
            captions.push_back(caption);
        });
    }

    // The caller must keep the returned handle: releasing it unregisters the class, except while
    // the process is marked as terminating. The creator and destroyer write to the fixture's
    // counters through this.
    std::shared_ptr<void> registerCounting(const std::wstring& key, int value = 1) {
        return registry.registerClass(
            key,
            [this, value]() -> void* {
                ++created;
                return new Widget(value);
            },
            [this](void* p) {
                ++destroyed;
                // The registry passes untyped pointers, so the cast must name the same type the
                // creator allocated.
                delete static_cast<Widget*>(p);
            });
    }

    Framework::ObjBase registry;
    std::vector<std::wstring> boxes;
    std::vector<std::wstring> captions;
    int created = 0;
    int destroyed = 0;
};

TEST_F(ObjBaseTest, LiveObjectIsSharedAndCreatedOnce) {
    auto handle = registerCounting(L"mod.dll@Ns.Widget");
    auto a = registry.getObject<Widget>(L"mod.dll@Ns.Widget");
    auto b = registry.getObject<Widget>(L"mod.dll@Ns.Widget");
    ASSERT_TRUE(a);
    EXPECT_EQ(a.get(), b.get());
    EXPECT_EQ(created, 1);
    EXPECT_EQ(registry.findObject<Widget>(L"mod.dll@Ns.Widget").get(), a.get());
}

TEST_F(ObjBaseTest, LastReleaseDestroysOnceAndNextLookupCreatesAnew) {
    auto handle = registerCounting(L"mod.dll@Ns.Widget");
    auto a = registry.getObject<Widget>(L"mod.dll@Ns.Widget");
    // The second owner shows that destruction follows the last release: destroyed stays 0 after
    // a.reset() and becomes 1 after copy.reset().
    auto copy = a;
    a.reset();
    EXPECT_EQ(destroyed, 0);
    copy.reset();
    EXPECT_EQ(destroyed, 1);
    // findObject does not run the creator, so it comes back empty here although the class is still
    // registered; getObject below then makes the second object.
    EXPECT_FALSE(registry.findObject<Widget>(L"mod.dll@Ns.Widget"));
    auto b = registry.getObject<Widget>(L"mod.dll@Ns.Widget");
    ASSERT_TRUE(b);
    EXPECT_EQ(created, 2);
    b.reset();
    EXPECT_EQ(destroyed, 2);
}

TEST_F(ObjBaseTest, MissingModuleShowsTheBoxOnEveryLookup) {
    // Two rounds show that a failed load is not remembered: the second lookup tries again and
    // reports again.
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(registry.getObject<Widget>(L"nosuchmodule.dll@Ns.Thing@x"));
    }
    ASSERT_EQ(boxes.size(), 2u);
    for (size_t i = 0; i < boxes.size(); ++i) {
        EXPECT_EQ(captions[i], L"ERROR");
        // rfind with start position 0 can match only at the beginning, so this is a prefix test.
        // The system's error text that follows is left unchecked because it varies.
        EXPECT_EQ(boxes[i].rfind(L"Morvia could not load nosuchmodule.dll.\nError: ", 0), 0u) << i;
        EXPECT_NE(boxes[i].find(L"\nPlease try again later or reinstall the product"), std::wstring::npos);
    }
    EXPECT_TRUE(registry.loadedModules().empty());
}

TEST_F(ObjBaseTest, HostServiceKeysAreRegisteredOrMissingButNeverLoadedFromAFile) {
    for (const wchar_t* key : Keys::kHostServices) {
        const std::wstring wide(key);
        // The narrowed copy of the key only labels a failure message.
        SCOPED_TRACE(std::string(wide.begin(), wide.end()));
        EXPECT_FALSE(registry.getObject<Widget>(key));
        EXPECT_FALSE(registry.loadModule(key));
    }
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(registry.loadedModules().empty());

    // The same kind of key yields an object once a class is registered for it, so the empty
    // results above came from the missing registration.
    auto handle = registerCounting(Keys::kDatabaseManager, 7);
    auto db = registry.getObject<Widget>(Keys::kDatabaseManager);
    ASSERT_TRUE(db);
    EXPECT_EQ(db->value, 7);
    // A sibling module's key is still looked for as a module file.
    EXPECT_FALSE(registry.getObject<Widget>(Keys::kShelfAddon));
    EXPECT_EQ(boxes.size(), 1u);
}

TEST_F(ObjBaseTest, LoadFailureWithoutSystemTextShowsTheCode) {
    // Code 126 arrives without a system text, so the message carries the number in parentheses in
    // place of the "Error:" line.
    registry.showLoadFailure(L"x.dll", 126);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], L"Morvia could not load x.dll (Error code: 126).\nPlease try again later or reinstall the product");
}

// Without an '@' the key names no module, so the lookup ends empty with no load attempt and no
// box.
TEST_F(ObjBaseTest, KeyWithoutAtLoadsNothing) {
    EXPECT_FALSE(registry.getObject<Widget>(L"plainname"));
    EXPECT_FALSE(registry.loadModule(L"plainname"));
    EXPECT_TRUE(boxes.empty());
    EXPECT_TRUE(registry.loadedModules().empty());
}

TEST_F(ObjBaseTest, KeysDifferingInCaseAreDifferentKeys) {
    // The module does not exist, which makes each miss visible as a box. A key that differs in the
    // class part or in the module part misses alike.
    auto handle = registerCounting(L"nosuchmodule.dll@Ns.Widget");
    EXPECT_FALSE(registry.getObject<Widget>(L"nosuchmodule.dll@Ns.widget"));
    EXPECT_FALSE(registry.getObject<Widget>(L"NOSUCHMODULE.dll@Ns.Widget"));
    EXPECT_EQ(created, 0);
    EXPECT_EQ(boxes.size(), 2u);  // each miss tried to load the module
    EXPECT_TRUE(registry.getObject<Widget>(L"nosuchmodule.dll@Ns.Widget"));
}

TEST_F(ObjBaseTest, ReRegistrationAffectsOnlyLaterObjects) {
    int destroyedBySecond = 0;
    auto first = registerCounting(L"mod.dll@Ns.Widget", 1);
    auto old = registry.getObject<Widget>(L"mod.dll@Ns.Widget");
    // Registering the key again while an object is alive replaces the pair for later creations
    // only. The live object keeps value 1 and its own destroyer; the next one has value 2 and is
    // counted in destroyedBySecond.
    auto second = registry.registerClass(
        L"mod.dll@Ns.Widget", []() -> void* { return new Widget(2); },
        [&destroyedBySecond](void* p) {
            ++destroyedBySecond;
            delete static_cast<Widget*>(p);
        });
    // The temporary pointer dies at the end of this statement, leaving old as the sole owner, so
    // the reset below really destroys the object.
    EXPECT_EQ(registry.getObject<Widget>(L"mod.dll@Ns.Widget")->value, 1);  // still the live one
    old.reset();
    EXPECT_EQ(destroyed, 1);  // by the destroyer it was created with
    auto fresh = registry.getObject<Widget>(L"mod.dll@Ns.Widget");
    EXPECT_EQ(fresh->value, 2);
    fresh.reset();
    EXPECT_EQ(destroyedBySecond, 1);
    EXPECT_EQ(destroyed, 1);
}

TEST_F(ObjBaseTest, ReleasedHandleUnregistersButLiveObjectStaysReachable) {
    auto handle = registerCounting(L"nosuchmodule.dll@Ns.Widget");
    auto live = registry.getObject<Widget>(L"nosuchmodule.dll@Ns.Widget");
    // Unregistering removes the creator but not the entry of the live object, so the next lookup
    // finds it without trying the module, and no box appears.
    handle.reset();
    EXPECT_FALSE(registry.isRegistered(L"nosuchmodule.dll@Ns.Widget"));
    EXPECT_EQ(registry.getObject<Widget>(L"nosuchmodule.dll@Ns.Widget").get(), live.get());
    EXPECT_TRUE(boxes.empty());
    live.reset();
    // Gone and unregistered: the module is tried again and nothing is found.
    EXPECT_FALSE(registry.getObject<Widget>(L"nosuchmodule.dll@Ns.Widget"));
    EXPECT_EQ(boxes.size(), 1u);
}

TEST_F(ObjBaseTest, ReleasedHandleKeepsTheClassWhileTerminating) {
    auto handle = registerCounting(L"mod.dll@Ns.Widget");
    // The flag is global to the process, not part of this registry. It must be set before the
    // handle is released, and cleared again so that later tests see normal unregistration.
    Framework::SetAboutToTerminate(true);
    handle.reset();
    Framework::SetAboutToTerminate(false);
    EXPECT_TRUE(registry.isRegistered(L"mod.dll@Ns.Widget"));
}

TEST_F(ObjBaseTest, NullCreatorResultIsRetried) {
    int calls = 0;
    std::vector<void*> destroyedPointers;
    auto handle = registry.registerClass(
        L"mod.dll@Ns.Flaky",
        [&calls]() -> void* { return ++calls == 1 ? nullptr : new Widget(7); },
        [&destroyedPointers](void* p) {
            destroyedPointers.push_back(p);
            delete static_cast<Widget*>(p);
        });
    auto first = registry.getObject<Widget>(L"mod.dll@Ns.Flaky");
    EXPECT_FALSE(first);
    auto second = registry.getObject<Widget>(L"mod.dll@Ns.Flaky");
    ASSERT_TRUE(second);
    EXPECT_EQ(second->value, 7);
    EXPECT_EQ(calls, 2);
    // A shared pointer that holds null tests as false but can still own a deleter, which runs on
    // this reset. Deleting a null pointer does nothing.
    first.reset();  // the null object goes to the destroyer, which must ignore it
    ASSERT_EQ(destroyedPointers.size(), 1u);
    EXPECT_EQ(destroyedPointers[0], nullptr);
    // The live object's entry survived the null object's release.
    EXPECT_EQ(registry.getObject<Widget>(L"mod.dll@Ns.Flaky").get(), second.get());
    EXPECT_EQ(calls, 2);
}

TEST_F(ObjBaseTest, CreatorMayLookUpAnotherKey) {
    auto inner = registerCounting(L"mod.dll@Ns.Inner");
    std::shared_ptr<Widget> innerHeld;
    // The creator calls back into the registry on the same thread, so the registry must not hold a
    // non-recursive lock while running it. The inner value is 1, giving an outer value of 2; -1
    // would show that the nested lookup failed.
    auto outer = registry.registerClass(
        L"mod.dll@Ns.Outer",
        [&]() -> void* {
            innerHeld = registry.getObject<Widget>(L"mod.dll@Ns.Inner");
            return new Widget(innerHeld ? innerHeld->value + 1 : -1);
        },
        [&](void* p) {
            // A destroyer may use the registry too.
            registry.findObject<Widget>(L"mod.dll@Ns.Inner");
            delete static_cast<Widget*>(p);
        });
    auto obj = registry.getObject<Widget>(L"mod.dll@Ns.Outer");
    ASSERT_TRUE(obj);
    EXPECT_EQ(obj->value, 2);
    obj.reset();
}

TEST_F(ObjBaseTest, ConcurrentFirstLookupsShareOneObject) {
    std::atomic<int> creations{0};
    auto handle = registry.registerClass(
        L"mod.dll@Ns.Slow",
        [&creations]() -> void* {
            ++creations;
            // The delay keeps the first creation running long enough for the other threads to
            // arrive during it; they must end up with its object instead of starting their own.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            return new Widget(3);
        },
        [](void* p) { delete static_cast<Widget*>(p); });
    std::vector<std::shared_ptr<Widget>> results(8);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < results.size(); ++i) {
        // The vector has its full size beforehand and each thread writes only its own element, so
        // the results need no lock. The index is captured by value because the loop goes on
        // changing it.
        threads.emplace_back([&, i] { results[i] = registry.getObject<Widget>(L"mod.dll@Ns.Slow"); });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(creations.load(), 1);
    for (auto& r : results) EXPECT_EQ(r.get(), results[0].get());
}

// The .dll ending is dropped whatever its case, the rest keeps its case, and "lib" and ".so" are
// put around it. Slashes turn into underscores, so "../../etc/evil.dll" becomes a single file name
// that cannot lead out of the module folder.
TEST(ObjBaseNames, ModuleFileNameMapsToSharedLibrary) {
    struct Case {
        const wchar_t* module;
        const char* library;
    } cases[] = {
        {L"zefnetwork.dll", "libzefnetwork.so"},
        {L"Hubaddon.DLL", "libHubaddon.so"},
        {L"noext", "libnoext.so"},
        {L"../../etc/evil.dll", "lib.._.._etc_evil.so"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Framework::ObjBase::moduleLibraryName(c.module), c.library);
    }
}

// The process-wide registry with a real shared library built by the test tree.
TEST(ObjBaseModules, LoadingAModuleRunsItsStaticRegistrations) {
    auto registry = Framework::GetObjBase();
    // The fixture library lies next to the test program.
    registry->setModuleFolder(fshelper::PathHelper::executableFolder().string());
    std::vector<std::wstring> boxes;
    registry->setLoadFailureHook([&boxes](const std::wstring& text, const std::wstring&) { boxes.push_back(text); });
    // Holds only while nothing in this process has loaded the fixture library, since its
    // registrations run at load time.
    EXPECT_FALSE(registry->isRegistered(L"regfixture.dll@Fixture.Object"));

    // The key is unregistered at first, so this lookup loads the library, whose static
    // initialisers register the class, and then creates the object from that registration.
    auto obj = registry->getObject<IRegFixtureObject>(L"regfixture.dll@Fixture.Object");
    ASSERT_TRUE(obj);
    EXPECT_EQ(obj->answer(), 42);
    EXPECT_TRUE(registry->isRegistered(L"regfixture.dll@Fixture.Object"));
    bool loaded = false;
    for (auto& m : registry->loadedModules()) loaded = loaded || m == L"regfixture.dll";
    EXPECT_TRUE(loaded);

    // Loaded, but it never registered this key (case differs): empty, and no box.
    EXPECT_FALSE(registry->getObject<IRegFixtureObject>(L"regfixture.dll@fixture.object"));
    EXPECT_TRUE(boxes.empty());
    // The hook refers to the local vector and this registry outlives the test, so it must be
    // removed before returning.
    registry->setLoadFailureHook(nullptr);
    registry->setModuleFolder("");
}

}  // namespace
