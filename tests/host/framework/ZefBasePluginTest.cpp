/*
 * Checks that a plug-in holds what it registered for exactly its own lifetime, and that
 * getInstance finds a live hub add-on in the registry without making one.
 */
#include "host/framework/ZefBasePlugin.h"

#include <gtest/gtest.h>

#include "host/linkhub/Keys.h"
#include "host/linkhub/ObjBase.h"

namespace {

class Plugin : public Framework::ZefBasePlugin {
public:
    void init() override {}
    void uninit() override {}
};

TEST(ZefBasePlugin, KeepsEachObjectOnceAndIgnoresEmpty) {
    auto obj = std::make_shared<int>(5);
    std::weak_ptr<int> watch = obj;
    {
        Plugin plugin;
        plugin.registerObj(obj);
        plugin.registerObj(obj);
        plugin.registerObj(nullptr);
        // Built from an empty owner and a null pointer, so it holds nothing, just like the plain
        // nullptr above.
        plugin.registerObj(std::shared_ptr<void>(std::shared_ptr<int>(), nullptr));
        EXPECT_EQ(obj.use_count(), 2);  // ours and exactly one kept copy
        obj.reset();
        EXPECT_FALSE(watch.expired());  // the plug-in keeps it alive
    }
    EXPECT_TRUE(watch.expired());  // and lets it go with itself
}

TEST(ZefBasePlugin, GetInstanceFindsButNeverCreates) {
    auto registry = Framework::GetObjBase();
    int created = 0;
    auto handle = registry->registerClass(
        Keys::kHubAddon,
        [&created]() -> void* {
            ++created;
            // The cast comes before the conversion to void*, because the deleter casts the pointer
            // back to this same base type.
            return static_cast<Framework::ZefBasePlugin*>(new Plugin());
        },
        [](void* p) { delete static_cast<Framework::ZefBasePlugin*>(p); });

    EXPECT_FALSE(Framework::ZefBasePlugin::getInstance());
    EXPECT_EQ(created, 0);

    auto plugin = registry->getObject<Framework::ZefBasePlugin>(Keys::kHubAddon);
    EXPECT_EQ(Framework::ZefBasePlugin::getInstance().get(), plugin.get());
    EXPECT_EQ(created, 1);
    // This was the last owner, so the registry itself does not keep the add-on alive.
    plugin.reset();
    EXPECT_FALSE(Framework::ZefBasePlugin::getInstance());
}

}  // namespace
