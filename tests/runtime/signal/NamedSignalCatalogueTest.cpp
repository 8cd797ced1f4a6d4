/*
 * Checks the named signals that createNamedSignals puts into the process-wide signal manager
 * against a hand-written table of names and argument types. The holder it returns owns the
 * signals: they last until it is reset or leaves scope, unless somebody else holds one too.
 * Recorders connect by name before or after creation, and hear an emission only while the name is
 * created with their arguments. The tests share the manager, so each fixture test must let go of
 * its holders and recorders before TearDown looks.
 */
#include "runtime/signal/NamedSignals.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <typeindex>
#include <vector>

#include "tests/support/LogCapture.h"
#include "tests/support/SignalRecorder.h"

namespace {

using Framework::SignalManager2;
using State = SignalManager2::EntryState;

// Expected name and argument types of one signal. The type index of the function type takes in
// each parameter, so a row with int where the signal has unsigned int compares unequal.
struct Row {
    const char* name;
    std::type_index signature;
};

// The catalogue as other modules rely on it: names (exact spelling) and arguments, in creation
// order.
const std::vector<Row> kCatalogue = {
    {"LoginError", typeid(void(unsigned int, boost::shared_ptr<Data::LoginInfo>))},
    {"LoginStatusError", typeid(void(unsigned int, boost::shared_ptr<Data::LoginInfo>))},
    {"LoginConnectToNetworkFailed", typeid(void())},
    {"LoginPreLoginNotReady", typeid(void())},
    {"NewCaptcha", typeid(void(std::wstring))},
    {"LoginComplete", typeid(void(boost::shared_ptr<Data::LoginInfo>))},
    {"InitInfoUdpPacketExceedThreshold", typeid(void())},
    {"InitInfoReplySuccess", typeid(void(unsigned int, bool, bool, bool, std::string))},
    {"CheckInstalledDownloaded", typeid(void())},
    {"MyUserInfoUpdated", typeid(void(unsigned int, boost::shared_ptr<Data::UserInfo>, unsigned int))},
    {"MyUserAccountingInfoUpdated", typeid(void(boost::shared_ptr<Data::UserAccountingInfo>))},
    {"MyUserKezUnfoUpdated", typeid(void(boost::shared_ptr<Data::UserKezInfo>))},
    {"MyUserStatusUpdated", typeid(void(unsigned int, unsigned int))},
    {"MyBuddyRecommendListUpdated", typeid(void())},
    {"UserBasicInfoListUpdated", typeid(void(std::vector<uint64_t>))},
    {"UserZefInfoListUpdated", typeid(void(std::vector<uint64_t>))},
    {"UserFullInfoListUpdated", typeid(void(std::vector<uint64_t>))},
    {"UserKezInfoListUpdated", typeid(void(std::vector<uint64_t>))},
    {"UserStatusesUpdated", typeid(void(std::map<uint64_t, unsigned int>))},
    {"UserAppStatusesUpdated", typeid(void(std::vector<uint64_t>))},
    {"UserInfoQueryReply", typeid(void(unsigned int, boost::shared_ptr<Data::UserInfo>))},
    {"UserRecentGameListUpdated", typeid(void(uint64_t))},
    {"UserGameInfoUpdated", typeid(void(uint64_t, unsigned int, boost::shared_ptr<Data::UserGameInfo>, unsigned int))},
    {"UserGameIconUpdated", typeid(void(unsigned int, boost::filesystem::path))},
    {"GameAppLiteInfoGet", typeid(void(std::vector<unsigned int>))},
    {"BuddyListUpdated", typeid(void())},
    {"BuddyInfoUpdated", typeid(void(unsigned int, boost::shared_ptr<Data::UserInfo>, unsigned int))},
    {"BuddyDeleted", typeid(void(unsigned int, uint64_t))},
    {"BuddyAdded", typeid(void(boost::shared_ptr<Data::UserInfo>))},
    {"BuddyAddRequestResult", typeid(void(unsigned int, uint64_t))},
    {"BuddyKezInfoListUpdated", typeid(void())},
    {"UserAvatarUpdated", typeid(void(uint64_t, std::wstring))},
    {"GroupAvatarUpdated", typeid(void(uint64_t, std::wstring))},
    {"MyAvatarUploadResult", typeid(void(bool))},
    {"MyGroupAvatarUploadResult", typeid(void(bool))},
    {"TagListUpdated", typeid(void())},
    {"TagAdded", typeid(void(unsigned int, boost::shared_ptr<Data::TagInfo>))},
    {"TagUpdated", typeid(void(unsigned int, boost::shared_ptr<Data::TagInfo>))},
    {"TagDeleted", typeid(void(unsigned int, uint64_t))},
    {"TagBuddyRelationsUpdated", typeid(void())},
    {"TagBuddyRelationAdded", typeid(void(unsigned int, uint64_t, uint64_t))},
    {"TagBuddyRelationDeleted", typeid(void(unsigned int, uint64_t, uint64_t))},
    {"DiscussionManagerReady", typeid(void())},
    {"DiscussionListUpdated", typeid(void(std::vector<uint64_t>))},
    {"InvalidDiscussionListDeleted", typeid(void(std::vector<uint64_t>))},
    {"OnePersonDiscussionGot", typeid(void(uint64_t))},
    {"MembersAddedToDiscussion", typeid(void(uint64_t, std::vector<uint64_t>))},
    {"MembersRemovedFromDiscussion", typeid(void(uint64_t, std::vector<uint64_t>))},
    {"DiscussionCreated", typeid(void(unsigned int, boost::shared_ptr<Data::DiscussionInfo>, unsigned int))},
    {"DiscussionLeft", typeid(void(unsigned int, uint64_t, bool))},
    {"DiscussionInfoUpdated", typeid(void(unsigned int, boost::shared_ptr<Data::DiscussionInfo>))},
    {"SessionTokenUpdated", typeid(void(unsigned int, boost::shared_ptr<Data::TokenInfo>))},
    {"SessionKicked", typeid(void())},
    {"ConnectionReconnect", typeid(void())},
    {"ReconnectStatusUpdate", typeid(void(ReconnectStatus))},
    {"OauthError", typeid(void(std::string))},
    {"AboutToQuit", typeid(void())},
    {"SettingsUpdated", typeid(void(boost::shared_ptr<Data::SettingsInfo>))},
    {"SettingsFontZoomChanged", typeid(void(int))},
    {"SettingsEmojiStyleChanged", typeid(void())},
    {"CcuUpdated", typeid(void(unsigned int))},
    {"MainUiReady", typeid(void())},
    {"AnimateShowMainUi", typeid(void(int, int, int, int, int))},
    {"MainWindowReadyToShow", typeid(void())},
    {"SettingThemeThumbnailDownloaded", typeid(void(int))},
    {"SettingThemeReloadPackedTheme", typeid(void())},
    {"CaptureDeviceListUpdated", typeid(void())},
    {"CaptureDeviceChange", typeid(void())},
    {"CaptureVolumeUpdated", typeid(void(int, unsigned int))},
    {"CaptureMuteStatusChanged", typeid(void(bool, unsigned int))},
    {"BoostValueChanged", typeid(void(int, unsigned int, bool))},
    {"PlaybackDeviceListUpdated", typeid(void())},
    {"PlaybackDeviceChange", typeid(void())},
    {"PlaybackMuteStatusChanged", typeid(void(bool, unsigned int))},
    {"PlaybackVolumeUpdated", typeid(void(int, unsigned int))},
    {"DampenerUpdated", typeid(void(int, unsigned int))},
    {"DampenerMuteStatusChanged", typeid(void(bool, unsigned int))},
    {"EnableSpeaking", typeid(void(bool, bool))},
    {"CaptureVolumeAutoAdjusted", typeid(void(int))},
    {"BoostValueAutoAdjusted", typeid(void(int))},
};

SignalManager2& manager() { return *SingletonT<SignalManager2>::getInstance(); }

// Copies the manager's entries into a map, so a row can be looked up whatever order entries()
// lists them in.
std::map<std::string, SignalManager2::EntryInfo> entriesByName() {
    std::map<std::string, SignalManager2::EntryInfo> result;
    for (const auto& e : manager().entries()) result.emplace(e.name, e);
    return result;
}

// Every test leaves the process's manager without entries for the catalogue.
class NamedSignalCatalogueTest : public ::testing::Test {
protected:
    // Runs after the test body's locals are destroyed, so holders and recorders declared there
    // have gone by then. EXPECT rather than ASSERT lets one run name every entry left behind.
    void TearDown() override {
        for (const Row& row : kCatalogue) {
            EXPECT_EQ(manager().entryState(row.name), State::Absent) << row.name;
        }
    }
};

// Walks the holder's objects and the table by the same index, which ties creation order to row
// order, then looks each name up in the manager. Moving a signal in one list but not the other
// fails here.
TEST_F(NamedSignalCatalogueTest, CreatesAllEightyNamesWithTheirSignaturesInOrder) {
    ASSERT_EQ(kCatalogue.size(), NamedSignals::kCatalogueSize);
    NamedSignalHolder holder = createNamedSignals();

    const auto held = holder->objects();
    // Must hold before the loop, since held[i] is indexed by the table's size; a shorter list
    // would be read past its end.
    ASSERT_EQ(held.size(), kCatalogue.size());
    const auto entries = entriesByName();
    std::set<std::type_index> signatures;
    for (size_t i = 0; i < kCatalogue.size(); ++i) {
        const Row& row = kCatalogue[i];
        SCOPED_TRACE(row.name);
        EXPECT_EQ(held[i]->name(), row.name);  // creation order
        auto it = entries.find(row.name);
        ASSERT_NE(it, entries.end());
        EXPECT_EQ(it->second.state, State::Created);
        EXPECT_EQ(it->second.signature, row.signature);
        signatures.insert(row.signature);
    }
    // Rows share signatures, so the set is smaller than the table: LoginError and LoginStatusError
    // count once, and all the signals without arguments count once together. A new signature, or
    // the loss of one used by a single row, changes this number.
    EXPECT_EQ(signatures.size(), 37u);

    holder.reset();  // unloading: every signal goes with its entry
}

// Emitting by descriptor compiles only with arguments that convert to the catalogued signature.
template <class D, class = void, class... A>
struct CanEmit : std::false_type {};
// Chosen when the call expression is well formed, as void_t then yields void and matches the
// second parameter. That is why each check below passes void after the descriptor: with another
// type there the primary template would win and report false. An error inside the function's body
// would stop the build instead.
template <class D, class... A>
struct CanEmit<D, std::void_t<decltype(emitNamedSignal<D>(std::declval<A>()...))>, A...> : std::true_type {};
static_assert(CanEmit<NamedSignals::BuddyDeleted, void, unsigned, uint64_t>::value, "");
static_assert(CanEmit<NamedSignals::BuddyListUpdated, void>::value, "");
static_assert(!CanEmit<NamedSignals::BuddyDeleted, void, unsigned>::value, "too few arguments");
static_assert(!CanEmit<NamedSignals::BuddyDeleted, void, unsigned, uint64_t, int>::value, "too many arguments");
static_assert(!CanEmit<NamedSignals::BuddyDeleted, void, std::string, uint64_t>::value, "wrong type");
// A single number isn't taken as a list: the vector constructor that takes a size is explicit, so
// uint64_t doesn't convert to std::vector<uint64_t>.
static_assert(!CanEmit<NamedSignals::UserBasicInfoListUpdated, void, uint64_t>::value, "wrong type");

// Connecting first leaves a waiting entry under the name, and createNamedSignals then creates the
// signal with that handler attached, so handlers needn't be loaded after the signals. Emissions
// made before creation are dropped, not kept for later.
TEST_F(NamedSignalCatalogueTest, HandlerConnectedBeforeLoadingHearsTheFirstEmissionAfterIt) {
    ZefTest::SignalRecorder early;
    ASSERT_TRUE(early.record<void()>("BuddyListUpdated"));
    ASSERT_TRUE(early.record<void(uint64_t, std::vector<uint64_t>)>("MembersAddedToDiscussion"));
    emitNamedSignal<void()>("BuddyListUpdated");  // not created yet: nobody hears it
    EXPECT_EQ(early.count("BuddyListUpdated"), 0u);

    NamedSignalHolder holder = createNamedSignals();
    emitNamedSignal<NamedSignals::BuddyListUpdated>();
    // Arguments convert to the catalogued signature (an int literal, a braced list).
    emitNamedSignal<NamedSignals::MembersAddedToDiscussion>(77, std::vector<uint64_t>{1, 2});
    EXPECT_EQ(early.sequence(), std::vector<std::string>({"BuddyListUpdated", "MembersAddedToDiscussion"}));
    const auto members = early.calls<void(uint64_t, std::vector<uint64_t>)>("MembersAddedToDiscussion");
    ASSERT_EQ(members.size(), 1u);
    EXPECT_EQ(std::get<0>(members[0]), 77u);
    EXPECT_EQ(std::get<1>(members[0]), std::vector<uint64_t>({1, 2}));

    // Once unloaded, nobody created the names any more: the same emission reaches nobody.
    holder.reset();
    // Drops the record of the emission made while loaded; without this the count below would be 1
    // even if nothing new arrived.
    early.clear();
    emitNamedSignal<void()>("BuddyListUpdated");
    EXPECT_EQ(early.count("BuddyListUpdated"), 0u);
}

// A signal lives as long as its last holder. Here the catalogue's holder and theirs both hold
// BuddyDeleted, so dropping the first leaves the name created and its connection working, and
// dropping the second removes the entry.
TEST_F(NamedSignalCatalogueTest, SignalStaysWhileAnotherModuleStillHoldsIt) {
    NamedSignalHolder holder = createNamedSignals();
    // Another module creates a catalogue name too: it gets the very same signal.
    auto theirs = manager().createSignal<void(unsigned int, uint64_t)>("BuddyDeleted");
    ASSERT_TRUE(theirs);
    ZefTest::SignalRecorder rec;
    ASSERT_TRUE(rec.record<void(unsigned int, uint64_t)>("BuddyDeleted"));
    // The recorder connected by name, yet the connection shows on theirs, so both creations led to
    // one signal.
    EXPECT_EQ(theirs->connectionCount(), 1u);

    holder.reset();
    emitNamedSignal<void(unsigned int, uint64_t)>("BuddyDeleted", 0u, uint64_t{5});
    EXPECT_EQ(rec.count("BuddyDeleted"), 1u);
    EXPECT_EQ(manager().entryState("BuddyDeleted"), State::Created);
    theirs.reset();
    // The entry goes although rec is still in scope: a connected handler doesn't keep a created
    // signal alive.
    EXPECT_EQ(manager().entryState("BuddyDeleted"), State::Absent);
}

// The first user of a name fixes its arguments. The recorder claims UserKezInfoListUpdated as
// void(int), so creating it with a vector of ids is logged and skipped, leaving 80 - 1 = 79
// objects in the holder. The log capture must be in place before creation runs.
TEST_F(NamedSignalCatalogueTest, NameAnotherModuleBoundToOtherArgumentsIsLeftOut) {
    ZefTest::LogCapture log;
    ZefTest::SignalRecorder other;
    ASSERT_TRUE(other.record<void(int)>("UserKezInfoListUpdated"));  // not the catalogue's arguments

    NamedSignalHolder holder = createNamedSignals();
    EXPECT_EQ(holder->size(), kCatalogue.size() - 1);
    EXPECT_TRUE(log.contains("signal_signature_mismatch|op=create, name=UserKezInfoListUpdated"));
    // Pending, not Absent: the entry belongs to the recorder's connection, and the failed creation
    // neither removed nor rebound it.
    EXPECT_EQ(manager().entryState("UserKezInfoListUpdated"), State::Pending);
    // The other 79 stand.
    emitNamedSignal<void(std::vector<uint64_t>)>("UserKezInfoListUpdated", std::vector<uint64_t>{1});
    EXPECT_EQ(other.count("UserKezInfoListUpdated"), 0u);
    EXPECT_EQ(manager().entryState("UserBasicInfoListUpdated"), State::Created);
}

// Compares two lists of names without touching the manager, hence no fixture. Sets drop
// duplicates, so a size of 11 means eleven different names; a repeated one among eleven would give
// 10.
TEST(NamedSignalNames, HeardNamesAreElevenAndNoneIsCatalogued) {
    std::set<std::string> catalogue;
    for (const Row& row : kCatalogue) catalogue.insert(row.name);
    std::set<std::string> heard(std::begin(NamedSignals::kHeardSignalNames), std::end(NamedSignals::kHeardSignalNames));
    EXPECT_EQ(heard.size(), 11u);
    for (const std::string& name : heard) EXPECT_EQ(catalogue.count(name), 0u) << name;
}

}  // namespace
