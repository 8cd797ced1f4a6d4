#include "Manager/social/TagBuddyRelation.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using ZefCore::TagBuddyRelation;
using ZefCore::TagBuddyRelationSet;
using Ids = std::vector<uint64_t>;

// Keys far apart in both indexes, inserted out of order, so that a store that sorted within a
// key (or looked at the wrong index) shows.
TagBuddyRelationSet sample() {
    TagBuddyRelationSet set;
    for (const auto& pair : std::vector<std::pair<uint64_t, uint64_t>>{
             {7, 30}, {5, 10}, {7, 10}, {7, 20}, {5, 30}, {7, 10}, {9, 10}, {7, 5}}) {
        set.insert(TagBuddyRelation(pair.first, pair.second));
    }
    return set;
}

TEST(TagBuddyRelationTest, RangesKeepInsertionOrderAndRepeats) {
    const TagBuddyRelationSet set = sample();
    EXPECT_EQ(ZefCore::uidsWithTag(set, 7), (Ids{30, 10, 20, 10, 5}));
    EXPECT_EQ(ZefCore::tagsOfUser(set, 10), (Ids{5, 7, 7, 9}));
    EXPECT_EQ(ZefCore::relationCount(set, 7), 5u);
    EXPECT_EQ(ZefCore::relationCount(set, 8), 0u);
    EXPECT_TRUE(ZefCore::uidsWithTag(set, 8).empty());
    EXPECT_TRUE(ZefCore::holdsRelation(set, 9, 10));
    EXPECT_FALSE(ZefCore::holdsRelation(set, 9, 30));
    EXPECT_FALSE(ZefCore::holdsRelation(set, 10, 9));  // the pair turned round is another pair
}

TEST(TagBuddyRelationTest, EraseTakesOneOfEqualPairsFromBothIndexes) {
    TagBuddyRelationSet set = sample();
    ASSERT_TRUE(ZefCore::eraseFirstRelation(set, 7, 10));
    EXPECT_EQ(ZefCore::uidsWithTag(set, 7), (Ids{30, 20, 10, 5}));
    EXPECT_EQ(ZefCore::tagsOfUser(set, 10), (Ids{5, 7, 9}));
    ASSERT_TRUE(ZefCore::eraseFirstRelation(set, 7, 10));
    EXPECT_EQ(ZefCore::tagsOfUser(set, 10), (Ids{5, 9}));
    EXPECT_FALSE(ZefCore::eraseFirstRelation(set, 7, 10));
    EXPECT_FALSE(ZefCore::eraseFirstRelation(set, 10, 7));
    EXPECT_EQ(set.size(), 6u);
}

}  // namespace
