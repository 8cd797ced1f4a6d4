#include "Manager/social/MyStatusManagement.h"

#include <gtest/gtest.h>

#include <ostream>
#include <vector>

#include "tests/support/LogCapture.h"

namespace ZefCore {
// For readable failures.
inline std::ostream& operator<<(std::ostream& out, const MyStatusManagement::StatusEntry& e) {
    return out << "{0x" << std::hex << e.status << std::dec << ", " << e.appId << ", " << e.type << "}";
}
}  // namespace ZefCore

namespace {

using ZefCore::MyStatusManagement;
using Entry = MyStatusManagement::StatusEntry;
using Entries = std::vector<Entry>;

TEST(MyInfoStatusStack, ActivitiesStandAboveTheRunModeEntryAboveTheChoiceNewestFirst) {
    MyStatusManagement stack;
    stack.init(0x220A, "");
    stack.push(3, 0x2203, 7);
    EXPECT_EQ(stack.entries(), (Entries{{0x2203, 7, 3}, {0x220A, 0, 1}}));
    EXPECT_EQ(stack.getCurrentData(), 0x2203u);
    stack.push(3, 0x2203, 9);
    EXPECT_EQ(stack.entries(), (Entries{{0x2203, 9, 3}, {0x2203, 7, 3}, {0x220A, 0, 1}}));

    // One run-mode entry at most, below every activity and above the choice.
    stack.push(2, 0x2100, 0);
    stack.push(2, 0x2201, 0);
    EXPECT_EQ(stack.entries(), (Entries{{0x2203, 9, 3}, {0x2203, 7, 3}, {0x2201, 0, 2}, {0x220A, 0, 1}}));

    // A new choice starts again from itself alone.
    stack.push(1, 0x2202, 0);
    EXPECT_EQ(stack.entries(), (Entries{{0x2202, 0, 1}}));
}

TEST(MyInfoStatusStack, PopSavesOnlyWhatWasCurrentAndARestoreFollowsAFailedUpload) {
    MyStatusManagement stack;
    stack.init(0x220A, "sig");
    stack.push(3, 0x2203, 7);
    stack.push(3, 0x2203, 9);
    const Entry before = stack.savedEntry();

    bool changed = true;
    stack.pop(3, 7, changed);
    EXPECT_FALSE(changed);
    EXPECT_EQ(stack.savedEntry(), before);
    EXPECT_EQ(stack.entries(), (Entries{{0x2203, 9, 3}, {0x220A, 0, 1}}));

    stack.pop(3, 9, changed);
    EXPECT_TRUE(changed);
    EXPECT_EQ(stack.savedEntry(), (Entry{0x2203, 9, 3}));
    EXPECT_EQ(stack.entries(), (Entries{{0x220A, 0, 1}}));

    // The choice itself is never popped, but a match on it still counts and is saved.
    stack.pop(3, 0, changed);
    EXPECT_TRUE(changed);
    EXPECT_EQ(stack.entries(), (Entries{{0x220A, 0, 1}}));
    EXPECT_EQ(stack.savedEntry(), (Entry{0x220A, 0, 1}));
    EXPECT_TRUE(stack.restoreSavedEntry());
    EXPECT_EQ(stack.entries(), (Entries{{0x220A, 0, 1}, {0x220A, 0, 1}}));
    // Once.
    EXPECT_FALSE(stack.restoreSavedEntry());

    // A pop that finds nothing leaves everything alone.
    stack.pop(3, 42, changed);
    EXPECT_FALSE(changed);
    EXPECT_EQ(stack.entries().size(), 2u);
}

TEST(MyInfoStatusStack, ChoiceAndInitForgetTheSavedEntry) {
    MyStatusManagement stack;
    stack.init(0x220A, "");
    stack.push(2, 0x2100, 0);
    bool changed = false;
    stack.pop(2, 0, changed);
    ASSERT_TRUE(changed);
    stack.push(1, 0x2202, 0);
    EXPECT_FALSE(stack.restoreSavedEntry());

    stack.push(2, 0x2100, 0);
    stack.pop(2, 0, changed);
    ASSERT_TRUE(changed);
    stack.init(0x2202, "");
    EXPECT_FALSE(stack.restoreSavedEntry());
}

TEST(MyInfoStatusStack, UnknownTypesAndAnEmptyStackDoNothing) {
    ZefTest::LogCapture log;
    MyStatusManagement stack;
    // Before the first init: no entry can be placed, the current status is 0.
    stack.push(2, 0x2100, 0);
    stack.push(3, 0x2203, 7);
    EXPECT_TRUE(stack.empty());
    EXPECT_EQ(stack.getCurrentData(), 0u);
    EXPECT_EQ(log.count("Status Management: Status stack empty"), 1u);
    // A restore before init puts back the default choice, never a status of 0.
    EXPECT_TRUE(stack.restoreSavedEntry());
    EXPECT_EQ(stack.entries(), (Entries{{0x220A, 0, 1}}));

    stack.init(0x220A, "");
    stack.push(4, 0x2203, 7);
    stack.push(0, 0x2203, 7);
    bool changed = true;
    stack.pop(1, 0, changed);
    EXPECT_FALSE(changed);
    EXPECT_EQ(stack.entries(), (Entries{{0x220A, 0, 1}}));
}

}  // namespace
