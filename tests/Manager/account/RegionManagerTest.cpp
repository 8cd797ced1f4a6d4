/*
 * Checks how a region list file becomes a ranked main list, a list of other regions sorted by
 * display name, and validity answers for single codes. Tests store the file in the test host's
 * config store and then query a manager, which loads it on the first query and keeps the result
 * for its own lifetime, even when that result is empty. A changed file therefore needs a new
 * manager. Concurrent first queries have to see the complete list.
 */
#include "Manager/account/RegionManager.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/cipherkit/CryptUtil.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TestHost.h"

namespace {

using Strings = std::vector<std::string>;
using ZefCore::RegionManager;

// Yields eight distinct codes: three with a rank (DE 1, US 2, FR 3) and five without. FR appears
// twice, first unranked, and IT sits in an element of another name, which is not read as a region.
const char kList[] =
    "<regionlist>"
    "<region code='US' main='2'/><region code='DE' main='1'/>"
    "<region code='TW'/><region code='AX'/><region code='XK'/><region code='GB' main=''/><region code='KR'/>"
    "<region code='FR'/><region code='FR' main='3'/>"
    "<other code='IT'/>"
    "</regionlist>";

// Takes a copy, so the caller's list keeps its order. Used where a test checks the contents of
// getRegionList without relying on their order.
Strings sorted(Strings list) {
    std::sort(list.begin(), list.end());
    return list;
}

class RegionManagerTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(CryptUtil::setDataFileKey("0123456789abcdef")); }
    void TearDown() override { CryptUtil::clearDataFileKey(); }

    // The file has to be stored before a manager's first query, since later changes do not reach
    // that manager.
    void store(const std::string& bytes) { ASSERT_TRUE(host_.config()->setDataFile(Config::Ids::kRegionListFile, bytes)); }
    // EXPECT is used because a fatal ASSERT cannot appear in a function that returns a value.
    static std::string encoded(const std::string& text) {
        std::string out;
        EXPECT_TRUE(CryptUtil::TEACompressAndEncrypt(text, out));
        return out;
    }

    ZefTest::TestHost host_;
};

TEST_F(RegionManagerTest, ReadsEncipheredAndPlainLists) {
    for (const std::string& bytes : {encoded(kList), std::string(kList)}) {
        store(bytes);
        RegionManager regions;
        Strings main, other, all;
        regions.getMainRegionList(main);
        regions.getOtherRegionList(other);
        regions.getRegionList(all);
        EXPECT_EQ(main, (Strings{"DE", "US", "FR"}));
        // By display name, bytes compared unsigned: South Korea, Taiwan, United Kingdom, XK, Åland Islands.
        EXPECT_EQ(other, (Strings{"KR", "TW", "GB", "XK", "AX"}));
        EXPECT_EQ(sorted(all), (Strings{"AX", "DE", "FR", "GB", "KR", "TW", "US", "XK"}));

        EXPECT_TRUE(regions.isMainRegion("FR"));  // the later element with a rank wins
        EXPECT_FALSE(regions.isMainRegion("GB"));  // an empty rank is no rank
        EXPECT_FALSE(regions.isMainRegion("IT"));
        EXPECT_TRUE(regions.isValidRegion("GB"));
        EXPECT_FALSE(regions.isValidRegion("IT"));
        EXPECT_FALSE(regions.isValidRegion("us"));
        // ZZ is valid although the list does not contain it.
        EXPECT_TRUE(regions.isValidRegion("ZZ"));
    }
}

TEST_F(RegionManagerTest, ListsAppendAndCodesKeepTheirCase) {
    store("<regionlist><region code='sg'/><region code='SG'/><region code='sg'/></regionlist>");
    RegionManager regions;
    // The seeded entry shows that results are appended and the vector is not cleared: two calls
    // give two copies of "sg" and "SG". The repeated 'sg' element counts once per call.
    Strings all{"kept"};
    regions.getRegionList(all);
    regions.getRegionList(all);
    EXPECT_EQ(sorted(all), (Strings{"SG", "SG", "kept", "sg", "sg"}));
    Strings other{"kept"};
    regions.getOtherRegionList(other);
    EXPECT_EQ(other, (Strings{"kept", "SG", "sg"}));  // "Singapore" < "sg"
    EXPECT_TRUE(regions.isValidRegion("sg"));
    EXPECT_TRUE(regions.isValidRegion("SG"));
    EXPECT_FALSE(regions.isValidRegion("Sg"));
}

TEST_F(RegionManagerTest, RegionsSharingADisplayNameAreEachListedOnce) {
    // An unknown code is shown as itself: "Germany" and "Singapore" are also the names of DE and SG.
    store("<regionlist><region code='Singapore'/><region code='DE'/><region code='SG'/><region code='Germany'/>"
          "<region code='DE'/></regionlist>");
    RegionManager regions;
    Strings other;
    regions.getOtherRegionList(other);
    // Equal display names are ordered by code, bytewise: "DE" before "Germany", and "SG" before
    // "Singapore" because 'G' sorts below 'i'. A shared name must not merge two codes, while the
    // repeated DE still collapses into one.
    EXPECT_EQ(other, (Strings{"DE", "Germany", "SG", "Singapore"}));
}

TEST_F(RegionManagerTest, RanksThatAreNoIntegersComeLastInCodeOrder) {
    ZefTest::LogCapture log;
    store("<regionlist><region code='B' main='abc'/><region code='C' main='-5'/><region code='A' main='99999999999'/>"
          "<region code='D' main='7'/><region code='E' main='+2147483647'/><region code='F' main='-2147483648'/>"
          "<region code='G' main='2147483648'/><region code='H' main='1 '/></regionlist>");
    RegionManager regions;
    Strings main;
    regions.getMainRegionList(main);
    // Valid ranks come first by value: -2147483648, -5, 7, 2147483647. A and G exceed the int
    // range, B is text and H has a trailing space, so these four follow in code order. They still
    // count as main regions, and each logs one message.
    EXPECT_EQ(main, (Strings{"F", "C", "D", "E", "A", "B", "G", "H"}));
    EXPECT_TRUE(regions.isMainRegion("B"));
    EXPECT_EQ(log.count("region_rank_invalid|"), 4u);
    EXPECT_TRUE(log.contains("region_rank_invalid|code=B, main=abc"));
}

// Covers empty input, broken XML, a wrong root element, an empty list and bytes that are neither
// XML nor a valid enciphered file. Each gets its own manager, because a loaded result is not read
// again.
TEST_F(RegionManagerTest, UnreadableFilesGiveAnEmptyListThatOnlyKnowsZZ) {
    const std::vector<std::string> files = {
        "",
        "<r",
        "not xml at all",
        "<datafile><region code='US'/></datafile>",
        "<regionlist/>",
        std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8),
    };
    for (const std::string& bytes : files) {
        store(bytes);
        RegionManager regions;
        Strings all, main, other;
        regions.getRegionList(all);
        regions.getMainRegionList(main);
        regions.getOtherRegionList(other);
        EXPECT_TRUE(all.empty() && main.empty() && other.empty()) << bytes;
        EXPECT_TRUE(regions.isValidRegion("ZZ")) << bytes;
        EXPECT_FALSE(regions.isValidRegion("US")) << bytes;
        EXPECT_FALSE(regions.isMainRegion("US")) << bytes;
    }
}

TEST_F(RegionManagerTest, TheListIsReadOncePerManager) {
    RegionManager regions;
    // This query triggers the load, and the empty result stays even after a file is stored.
    EXPECT_FALSE(regions.isValidRegion("US"));  // no file yet: loaded empty
    store(kList);
    EXPECT_FALSE(regions.isValidRegion("US"));
    RegionManager fresh;
    EXPECT_TRUE(fresh.isValidRegion("US"));
}

// No query is made before the threads start, so the first load happens among them. A caller that
// did not wait would see fewer than the eight regions in total or the five without a rank.
TEST_F(RegionManagerTest, CallersArrivingDuringTheFirstLoadWaitForIt) {
    store(encoded(kList));
    RegionManager regions;
    std::vector<Strings> seen(4);
    std::vector<std::thread> threads;
    for (size_t t = 0; t < seen.size(); ++t) {
        // The index is captured by value because the loop goes on changing it; each thread fills
        // its own element of seen.
        threads.emplace_back([&regions, &seen, t] {
            if (t % 2) {
                regions.getOtherRegionList(seen[t]);
            } else {
                regions.getRegionList(seen[t]);
            }
        });
    }
    for (std::thread& t : threads) t.join();
    for (size_t t = 0; t < seen.size(); ++t) EXPECT_EQ(seen[t].size(), t % 2 ? 5u : 8u) << t;
}

TEST(RegionManagerWithoutHost, LogsTheMissingStoreAndKnowsOnlyZZ) {
    ZefTest::LogCapture log;
    RegionManager regions;
    EXPECT_TRUE(regions.isValidRegion("ZZ"));
    EXPECT_FALSE(regions.isValidRegion("US"));
    Strings all;
    regions.getRegionList(all);
    EXPECT_TRUE(all.empty());
    // Three queries leave a single message, so a load that failed for lack of a store is not tried
    // again.
    EXPECT_EQ(log.count("ZefCore::RegionManager::init@"), 1u);
    EXPECT_TRUE(log.contains("Failed to get config"));
}

}  // namespace
