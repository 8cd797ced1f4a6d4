/*
 * Tests how ServerSettingsManager and ClientSettingsManager load, upload and take over settings,
 * and how language and region codes are packed into one number. Most tests share a fixture with a
 * test host, a config store, region and version managers and a loopback peer. A save compares an
 * edited copy with the snapshot and hands requests to WireRequests, which passes them to the
 * network manager and so to the peer. Replies are mostly not sent over the wire but given straight
 * to the apply methods, which change the snapshot and the store. A test that looks at received
 * packets must call connect() first, and must wait or flush() before it counts them.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "Manager/account/ClientSettingsManager.h"
#include "Manager/account/RegionManager.h"
#include "Manager/account/ServerSettingsManager.h"
#include "Manager/account/VersionControlManager.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "host/datamodel/SettingsInfo.h"
#include "host/linkhub/Keys.h"
#include "host/net/ZefNetworkManager.h"
#include "runtime/ObjectGetters.h"
#include "runtime/load/Registration.h"
#include "runtime/net/ZefTunnels.h"
#include "schema/Commands.h"
#include "schema/ZefData.pb.h"
#include "tests/support/TaskSync.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/TestHost.h"

namespace {

using ZefTest::eventually;

using namespace std::chrono_literals;
using ZefCore::ClientSettingsManager;
using ZefCore::ServerSettingsManager;
namespace Ids = Config::Ids;

// Builds the packed value the slow way, first byte highest, so tests can write it as text:
// codes("deDE") is 0x64654445. The cast to uint8_t before widening keeps a byte of 0x80 or more
// from being sign-extended over its neighbours. The argument must have at least four readable
// bytes.
uint32_t codes(const char bytes[4]) {
    return (uint32_t(uint8_t(bytes[0])) << 24) | (uint32_t(uint8_t(bytes[1])) << 16) | (uint32_t(uint8_t(bytes[2])) << 8) |
           uint32_t(uint8_t(bytes[3]));
}

// --- The snapshot record -----------------------------------------------------------------------

TEST(SettingsInfo, InitialValuesAndIndependentCopies) {
    const Data::SettingsInfo s;
    struct Flag {
        const char* name;
        bool value;
        bool expected;
    };
    // Each row carries the field's name because a failed comparison of two bools alone would not
    // say which switch is wrong. A new switch with a default needs a row here to be covered.
    const Flag flags[] = {
        {"hideWhenGameStart", s.hideWhenGameStart, true},
        {"notifyWhenBuddyOnline", s.notifyWhenBuddyOnline, true},
        {"autoLogin", s.autoLogin, true},
        {"disableCefProxy", s.disableCefProxy, false},
        {"keepMessageHistory", s.keepMessageHistory, true},
        {"enableScreenshotCapture", s.enableScreenshotCapture, true},
        {"enableSound", s.enableSound, true},
        {"receiveNudges", s.receiveNudges, true},
        {"acceptMessagesFromStrangers", s.acceptMessagesFromStrangers, true},
        {"acceptRequestsFromStrangers", s.acceptRequestsFromStrangers, true},
        {"useAvatarAsChatBackground", s.useAvatarAsChatBackground, true},
        {"promptBeforeSavingFile", s.promptBeforeSavingFile, false},
        {"enableAutoAdjustCaptureVolume", s.enableAutoAdjustCaptureVolume, true},
        {"autoUpdateApp", s.autoUpdateApp, true},
        {"enableIngameVoiceOverlay", s.enableIngameVoiceOverlay, true},
        {"rememberPassword", s.rememberPassword, true},
        {"userActionForAutoUpdateApp", s.userActionForAutoUpdateApp, false},
        {"autoLoginOnAnyPC", s.autoLoginOnAnyPC, false},
        {"rememberPasswordOnAnyPC", s.rememberPasswordOnAnyPC, false},
    };
    for (const Flag& f : flags) EXPECT_EQ(f.value, f.expected) << f.name;
    EXPECT_EQ(s.chatFontZoom, 100);
    EXPECT_EQ(s.emojiStyle, 0);
    EXPECT_EQ(s.dampenerPercentage, 40u);
    EXPECT_EQ(s.capturerVolume, 100u);
    EXPECT_EQ(s.micBoostValue, -1);
    EXPECT_TRUE(s.languageMap.empty() && s.mainRegionList.empty() && s.otherRegionList.empty());
    EXPECT_TRUE(s.language.empty() && s.region.empty() && s.defaultFileSaveDir.empty() && s.appInstallRootPath.empty());

    // A map, a list, a string and a plain flag are each changed in the copy. Saving works by
    // comparing an edited copy with the snapshot, so a container shared between the two would leak
    // the edit into the snapshot and hide the difference.
    Data::SettingsInfo original;
    original.languageMap["en"] = "English";
    original.mainRegionList = {"SG"};
    original.language = "en";
    Data::SettingsInfo copy = original;
    copy.languageMap["en"] = "changed";
    copy.mainRegionList.push_back("DE");
    copy.language = "de";
    copy.enableSound = false;
    EXPECT_EQ(original.languageMap.at("en"), "English");
    EXPECT_EQ(original.mainRegionList, std::vector<std::string>{"SG"});
    EXPECT_EQ(original.language, "en");
    EXPECT_TRUE(original.enableSound);
}

// --- Packing the language and region ----------------------------------------------------------

TEST(ServerSettingsCodes, PackAndUnpack) {
    struct Case {
        std::string language;
        std::string region;
        uint32_t value;
        bool roundTrip;  // unpacking the value gives the codes back
    };
    // The language fills the two high bytes and the region the two low ones, a missing byte being
    // zero. "a" with "SG" gives 61 00 53 47, and "abc" with "SGX" loses its third letters and
    // gives the same value as "ab" with "SG".
    const Case cases[] = {
        {"ab", "SG", 0x61625347, true},
        {"a", "SG", 0x61005347, true},
        {"", "", 0, true},
        {"en", "S", 0x656E5300, true},
        {"abc", "SGX", 0x61625347, false},  // only two bytes of each are carried
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.language + "/" + c.region);
        // Starting from 1 shows that packing replaces the old value: for the two empty codes,
        // merging into it would leave 1 instead of 0.
        uint32_t value = 1;
        ServerSettingsManager::packCodes(value, c.language, c.region);
        EXPECT_EQ(value, c.value);
        // Filled beforehand so that unpacking has to overwrite both strings. For the value 0 they
        // must end up empty, not keep "x" and "y".
        std::string language = "x", region = "y";
        ServerSettingsManager::unpackCodes(c.value, language, region);
        if (c.roundTrip) {
            EXPECT_EQ(language, c.language);
            EXPECT_EQ(region, c.region);
        }
        // Holds for the shortened case too: 0x61625347 unpacks to "ab" and "SG", which no longer
        // match the input but pack to the same number again.
        uint32_t again = 0;
        ServerSettingsManager::packCodes(again, language, region);
        EXPECT_EQ(again, c.value);
    }
    // Every value the server sends comes back byte for byte: only a zero second byte (the padding
    // of a shorter code) is left out of a code.
    const struct {
        // Codes that begin with a zero byte are built with an explicit length, since a plain
        // literal would end at that byte. In 0x65000053 the language bytes 65 00 give "e", while
        // the region bytes 00 53 keep their leading zero and give two characters. A pair of two
        // zero bytes gives an empty code.
        uint32_t value;
        std::string language;
        std::string region;
    } values[] = {
        {0x00415347u, std::string("\0A", 2), "SG"},
        {0x61620047u, "ab", std::string("\0G", 2)},
        {0x00410000u, std::string("\0A", 2), ""},
        {0x65000053u, "e", std::string("\0S", 2)},
        {0xFFFFFFFFu, "\xFF\xFF", "\xFF\xFF"},
        {0x00000000u, "", ""},
    };
    for (const auto& v : values) {
        SCOPED_TRACE(v.value);
        std::string language, region;
        ServerSettingsManager::unpackCodes(v.value, language, region);
        EXPECT_EQ(language, v.language);
        EXPECT_EQ(region, v.region);
        uint32_t again = 0;
        ServerSettingsManager::packCodes(again, language, region);
        EXPECT_EQ(again, v.value);
    }
}

// --- Against the real store, regions, list versions and the loopback peer ----------------------

// Sees the context of every reply of one command, as the settings manager would.
class ContextWatcher : public Net::ZefC2STunnelBase<ContextWatcher> {
public:
    // Attaching in the constructor body means the mutex and the list already exist when the first
    // reply comes in. The destructor detaches in its body for the same reason, before the members
    // are destroyed.
    explicit ContextWatcher(unsigned command) : command_(command) { attachC2STunnel(); }
    ~ContextWatcher() { detachC2STunnel(); }
    void onC2SReply(const ZefData::ClientPacketHeader& header, unsigned long long context, const char*, unsigned,
                    const char*, unsigned) override {
        // Replies to other commands are dropped before the lock is taken, which is possible
        // because command_ does not change after construction.
        if (header.cmd() != command_) return;
        std::lock_guard<std::mutex> lock(mutex_);
        contexts_.push_back(context);
    }
    // Returns a copy made under the lock, so a test can poll and compare it while further replies
    // are still being added.
    std::vector<unsigned long long> contexts() {
        std::lock_guard<std::mutex> lock(mutex_);
        return contexts_;
    }

private:
    unsigned command_;
    std::mutex mutex_;
    std::vector<unsigned long long> contexts_;
};

// Hands the parts' requests to the network manager as they are. In the module the settings
// manager sends them tracked and its reply handlers end them (SettingsManagerTest).
class WireRequests : public ZefCore::SettingsRequests {
public:
    // Keeps only a reference, so the host has to outlive this object. The fixture ensures that by
    // declaring host_ before wire_.
    explicit WireRequests(ZefTest::TestHost& host) : host_(host) {}
    void sendUserSettingListGet() override {
        network()->sendEmptyRequest(ZefData::Cmd::kUserSettingListGet, Net::StatusCallback(), 0);
    }
    void sendUserSettingSet(boost::shared_ptr<ZefData::UserSettingSetRequest> request) override {
        // The last argument is the context that comes back with the reply. It marks the upload as
        // this client's own, whereas the two list requests here go out with 0.
        network()->sendRequest(ZefData::Cmd::kUserSettingSet, request, Net::StatusCallback(),
                               ServerSettingsManager::kOwnUploadContext);
    }
    void sendUserDataListGet(boost::shared_ptr<ZefData::UserDataListGetRequest> request) override {
        network()->sendRequest(ZefData::Cmd::kUserDataListGet, request, Net::StatusCallback(), 0);
    }
    void sendUserDataSet(boost::shared_ptr<ZefData::UserDataSetRequest> request) override {
        network()->sendRequest(ZefData::Cmd::kUserDataSet, request, Net::StatusCallback(),
                               ClientSettingsManager::kOwnUploadContext);
    }

private:
    // Asked for on each send, not stored, so building the fixture needs nothing from the network
    // manager yet.
    std::shared_ptr<Net::ZefNetworkManager> network() { return host_.host().networkManager(); }
    ZefTest::TestHost& host_;
};

// Gives each test a fresh host, peer and pair of managers with a known region list. It starts
// unconnected, so tests that only call the apply methods need no network, and the others call
// connect() themselves.
class SettingsPartsTest : public ::testing::Test {
protected:
    void SetUp() override {
        // SG and DE carry a main attribute, US and GB do not. The loading test relies on this
        // split of two main and two other regions, and other tests rely on XX not being listed.
        ASSERT_TRUE(config()->setDataFile(Ids::kRegionListFile,
                                          "<regionlist><region code='SG' main='1'/><region code='DE' main='2'/>"
                                          "<region code='US'/><region code='GB'/></regionlist>"));
        versions_ = getVersionControlManager();  // kept, so every look-up finds this one
        ASSERT_TRUE(versions_);
    }
    // Waits until the connection stands, because a send before that is refused and the peer would
    // never see it. A failed assertion leaves only this helper, so the test body still runs on.
    void connect() {
        auto network = host_.host().networkManager();
        network->setServerAddresses({peer_.address()});
        network->connect();
        ASSERT_TRUE(eventually([&] { return network->isConnected(); }));
    }
    // The settings of one command that the peer received, in order.
    std::vector<std::pair<uint32_t, uint32_t>> uploadedSettings(size_t index = 0) {
        const auto packets = peer_.packetsOf(ZefData::Cmd::kUserSettingSet);
        EXPECT_GT(packets.size(), index);
        std::vector<std::pair<uint32_t, uint32_t>> out;
        // The check above only records a failure and goes on, so this return is what keeps
        // packets[index] from reading past the end.
        if (packets.size() <= index) return out;
        ZefData::UserSettingSetRequest request;
        EXPECT_TRUE(request.ParseFromString(packets[index].body));
        for (const auto& s : request.settings()) out.emplace_back(s.setting_type(), s.setting_value());
        return out;
    }
    std::shared_ptr<Config::IZefConfig> config() { return host_.config(); }
    // A missing key is reported as a failure together with its id. A returned false therefore
    // cannot pass unnoticed for a stored false.
    bool storedBool(uint32_t id) {
        bool value = false;
        EXPECT_TRUE(config()->getBool(id, value)) << id;
        return value;
    }
    // Relies on getString leaving the value alone when the key is missing. That way a test can
    // tell a key that was never written from one that holds an empty string.
    std::string storedString(uint32_t id) {
        std::string value = "<absent>";
        config()->getString(id, value);
        return value;
    }
    // A marker request: once it arrived, every upload sent before it arrived too.
    void flush() {
        // Waits for one marker more than before, not for the first one, since a test may flush
        // several times and an old marker would satisfy the wait at once. This also makes "nothing
        // was sent" testable without a sleep. The marker is a list request and does not change
        // pendingUploads.
        const size_t before = peer_.packetsOf(ZefData::Cmd::kUserSettingListGet).size();
        server_.requestUserSettingList();
        ASSERT_TRUE(peer_.waitForCommand(ZefData::Cmd::kUserSettingListGet, before + 1));
    }

    // The order of these members matters. They are built from top to bottom and destroyed in
    // reverse, so the host is there before everything that uses it, and wire_ exists before the
    // two managers get its address and is still there when they go.
    ZefTest::TestHost host_;
    ZefTest::LoopbackPeer peer_;
    std::shared_ptr<void> regionRegistration_ =
        ZefCore::registerModuleClass<ZefCore::IRegionManager, ZefCore::RegionManager>(Keys::kRegionManager);
    std::shared_ptr<void> versionRegistration_ =
        ZefCore::registerModuleClass<ZefCore::IVersionControlManager, ZefCore::VersionControlManager>(
            Keys::kVersionControlManager);
    std::shared_ptr<ZefCore::IVersionControlManager> versions_;
    WireRequests wire_{host_};
    ServerSettingsManager server_{&wire_};
    ClientSettingsManager client_{&wire_};
};

// Each case edits a copy of the same snapshot and checks which settings reach the peer. Only
// groups with a change are sent, and one save makes at most one command here, even when both
// groups changed.
TEST_F(SettingsPartsTest, ServerUploads) {
    connect();
    struct Case {
        const char* what;
        std::function<void(Data::SettingsInfo&)> edit;
        std::vector<std::pair<uint32_t, uint32_t>> sent;  // empty: nothing sent
    };
    // Type 1 holds the three switches as bits: with all others on, nudges off leaves 3 (bit 4
    // cleared) and messages from strangers off leaves 6 (bit 1 cleared). Type 3 holds both codes,
    // so changing only the region still sends the language: "en" and "DE" give 0x656E4445.
    const Case cases[] = {
        {"only nudges", [](Data::SettingsInfo& s) { s.receiveNudges = false; }, {{1, 3}}},
        {"only the region", [](Data::SettingsInfo& s) { s.region = "DE"; }, {{3, 0x656E4445}}},
        {"the language's letter case", [](Data::SettingsInfo& s) { s.language = "EN"; }, {}},
        {"switches and language", [](Data::SettingsInfo& s) {
             s.acceptMessagesFromStrangers = false;
             s.language = "de";
         },
         {{1, 6}, {3, 0x64655347}}},
    };
    // Peer and manager live through all cases, so this is a running total that ends at 3. Before
    // it is raised it is also the index of the command the current case should have produced.
    size_t uploads = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Data::SettingsInfo snapshot;
        snapshot.language = "en";
        snapshot.region = "SG";
        const Data::SettingsInfo before = snapshot;
        auto edited = boost::make_shared<Data::SettingsInfo>(snapshot);
        c.edit(*edited);
        server_.saveToServer(snapshot, edited);
        // Needed above all for the case that sends nothing: without the marker, the count below
        // could be read before a wrongly sent upload arrived.
        flush();
        if (!c.sent.empty()) {
            EXPECT_EQ(uploadedSettings(uploads), c.sent);
            ++uploads;
        }
        EXPECT_EQ(peer_.packetsOf(ZefData::Cmd::kUserSettingSet).size(), uploads);
        EXPECT_EQ(server_.pendingUploads, uploads);
        // Nothing is taken over before the server accepts it.
        EXPECT_EQ(snapshot.receiveNudges, before.receiveNudges);
        EXPECT_EQ(snapshot.language, before.language);
        EXPECT_EQ(snapshot.region, before.region);
        EXPECT_FALSE(server_.languageChanged);
        EXPECT_EQ(storedString(Ids::kLanguage), "<absent>");
    }
}

TEST_F(SettingsPartsTest, OwnUploadsCarryTheirOwnContext) {
    connect();
    // The watchers are attached and the replies set up before the saves, so no reply can come in
    // unseen or fail to be sent.
    ContextWatcher serverReplies(ZefData::Cmd::kUserSettingSet);
    ContextWatcher clientReplies(ZefData::Cmd::kUserDataSet);
    peer_.replyTo(ZefData::Cmd::kUserSettingSet, ZefTest::LoopbackPeer::replyWith(ZefData::UserSettingSetReply()));
    peer_.replyTo(ZefData::Cmd::kUserDataSet, ZefTest::LoopbackPeer::replyWith(ZefData::UserDataSetReply()));
    Data::SettingsInfo snapshot;
    auto edited = boost::make_shared<Data::SettingsInfo>(snapshot);
    edited->receiveNudges = false;
    edited->enableSound = false;
    server_.saveToServer(snapshot, edited);
    client_.saveToServer(snapshot, edited);
    ASSERT_TRUE(eventually([&] { return !serverReplies.contexts().empty() && !clientReplies.contexts().empty(); }));
    // Comparing the whole list also shows that each upload got exactly one reply, not just that
    // the expected context was among them.
    EXPECT_EQ(serverReplies.contexts(), std::vector<unsigned long long>{ServerSettingsManager::kOwnUploadContext});
    EXPECT_EQ(clientReplies.contexts(), std::vector<unsigned long long>{ClientSettingsManager::kOwnUploadContext});
    // Zero is what the list requests carry, so a zero here would make an own upload look like a
    // request without a context.
    EXPECT_NE(ServerSettingsManager::kOwnUploadContext, 0u);
}

TEST_F(SettingsPartsTest, ClientUploadOfScreenshotsOff) {
    connect();
    Data::SettingsInfo snapshot;
    auto edited = boost::make_shared<Data::SettingsInfo>(snapshot);
    edited->enableScreenshotCapture = false;
    client_.saveToServer(snapshot, edited);
    ASSERT_TRUE(peer_.waitForCommand(ZefData::Cmd::kUserDataSet));
    ZefData::UserDataSetRequest request;
    ASSERT_TRUE(request.ParseFromString(peer_.packetsOf(ZefData::Cmd::kUserDataSet)[0].body));
    // The two managers share the edited record, but each sends only its own settings: one changed
    // switch makes one item, with the value as the text "0". The version is left out.
    ASSERT_EQ(request.items_size(), 1);
    EXPECT_EQ(request.items(0).key(), Ids::kEnableScreenshotCapture);
    EXPECT_EQ(request.items(0).value(), "0");
    EXPECT_FALSE(request.items(0).has_version());
    EXPECT_EQ(client_.pendingUploads, 1u);
    EXPECT_TRUE(snapshot.enableScreenshotCapture);

    // An unchanged copy sends nothing.
    client_.saveToServer(snapshot, boost::make_shared<Data::SettingsInfo>(snapshot));
    // No flush is needed, because the counter goes up within the save call itself. It stays at 1
    // from the first save, as no reply handler runs in this test to take it off.
    EXPECT_EQ(client_.pendingUploads, 1u);
}

// An upload counts from the moment it is handed on, sent or refused: the settings manager's reply
// handler, which every upload reaches once, takes it off. Parts without anywhere to hand their
// requests send and count nothing.
TEST_F(SettingsPartsTest, EveryUploadHandedOnIsCounted) {
    // Never connected: the network manager refuses every send.
    ServerSettingsManager lonelyServer;
    ClientSettingsManager lonelyClient;
    struct Case {
        const char* name;
        // References, so that the counters read below are those of the objects that did the
        // saving.
        ServerSettingsManager& server;
        ClientSettingsManager& client;
        uint32_t serverUploads, clientUploads;
    } cases[] = {{"handed on", server_, client_, 2, 1}, {"nowhere to hand them", lonelyServer, lonelyClient, 0, 0}};
    // The server part reaches 2 with one upload for the nudges switch and one for the language and
    // region that the list reply below lacked. The client part reaches 1 with the sound switch.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Data::SettingsInfo snapshot;
        snapshot.language = "en";
        snapshot.region = "SG";
        auto edited = boost::make_shared<Data::SettingsInfo>(snapshot);
        edited->receiveNudges = false;
        edited->enableSound = false;
        c.server.saveToServer(snapshot, edited);
        c.client.saveToServer(snapshot, edited);
        ZefData::UserSettingListGetReply list;  // no type-3 entry: the machine's values go up
        c.server.applyUserSettingList(snapshot, boost::make_shared<ZefData::UserSettingListGetReply>(list),
                                      boost::make_shared<ZefData::EmptyPacket>());
        EXPECT_EQ(c.server.pendingUploads, c.serverUploads);
        EXPECT_EQ(c.client.pendingUploads, c.clientUploads);
    }
}

TEST_F(SettingsPartsTest, UserSettingList) {
    connect();
    // Builds a reply from pairs of type and value, in the given order.
    auto list = [](std::vector<std::pair<uint32_t, uint32_t>> settings) {
        auto reply = boost::make_shared<ZefData::UserSettingListGetReply>();
        for (const auto& s : settings) {
            auto* setting = reply->add_settings();
            setting->set_setting_type(s.first);
            setting->set_setting_value(s.second);
        }
        return reply;
    };
    auto empty = boost::make_shared<ZefData::EmptyPacket>();
    Data::SettingsInfo snapshot;
    snapshot.language = "en";
    snapshot.region = "SG";

    // Type 1 of 0: all three switches saved as false. The machine's language and region go up
    // since no type-3 entry came.
    EXPECT_TRUE(server_.applyUserSettingList(snapshot, list({{1, 0}, {7, 99}}), empty));
    EXPECT_FALSE(snapshot.acceptMessagesFromStrangers || snapshot.acceptRequestsFromStrangers || snapshot.receiveNudges);
    EXPECT_FALSE(storedBool(Ids::kAcceptMessagesFromStrangers));
    EXPECT_FALSE(storedBool(Ids::kAcceptRequestsFromStrangers));
    EXPECT_FALSE(storedBool(Ids::kReceiveNudges));
    flush();
    // The value is "en" and "SG" from the snapshot. The switches are not sent back, since they
    // have just come from the server.
    EXPECT_EQ(uploadedSettings(0), (std::vector<std::pair<uint32_t, uint32_t>>{{3, 0x656E5347}}));
    EXPECT_EQ(server_.pendingUploads, 1u);

    // The same switches again: no change.
    EXPECT_FALSE(server_.applyUserSettingList(snapshot, list({{1, 0}, {3, 0x656E5347}}), empty));

    // The server's language differs: the machine's goes back with the server's region; a valid
    // different region is taken over.
    EXPECT_TRUE(server_.applyUserSettingList(snapshot, list({{3, codes("deDE")}}), empty));
    // The server sent "deDE". The language on this machine wins and the region from the server
    // wins, so the snapshot becomes "en" with "DE", and that mix is uploaded to bring the server
    // in line. The call returns true because of the region.
    EXPECT_EQ(snapshot.language, "en");
    EXPECT_EQ(snapshot.region, "DE");
    EXPECT_EQ(storedString(Ids::kSelectedRegion), "DE");
    flush();
    EXPECT_EQ(uploadedSettings(1), (std::vector<std::pair<uint32_t, uint32_t>>{{3, codes("enDE")}}));
    EXPECT_EQ(server_.pendingUploads, 2u);

    // The same language in other letters and a region the list does not know: nothing.
    EXPECT_FALSE(server_.applyUserSettingList(snapshot, list({{3, codes("ENXX")}}), empty));
    EXPECT_EQ(snapshot.region, "DE");
    flush();
    EXPECT_EQ(peer_.packetsOf(ZefData::Cmd::kUserSettingSet).size(), 2u);
}

TEST_F(SettingsPartsTest, UserSettingSetReplyTakesOverTheLanguage) {
    // The accepted values are read from the request that the reply answers, which is why the
    // request is built with care here while the reply stays empty.
    auto setRequest = [](uint32_t value) {
        auto request = boost::make_shared<ZefData::UserSettingSetRequest>();
        auto* setting = request->add_settings();
        setting->set_setting_type(3);
        setting->set_setting_value(value);
        return request;
    };
    auto reply = boost::make_shared<ZefData::UserSettingSetReply>();
    // The restart flag follows the language the user chose here, whichever accepted upload (this
    // client's own or another client's relayed one) stores it.
    struct Case {
        const char* what;
        std::string chosen;  // saved here before the reply ("": nothing chosen here)
        uint32_t value;
        std::string language;  // stored under 5001 afterwards
        bool flag;
    };
    const Case cases[] = {
        {"chosen here", "de", codes("deSG"), "de", true},
        {"chosen here in other letters", "DE", codes("deSG"), "de", true},
        {"chosen on another client only", "", codes("deSG"), "de", false},
        {"another language than the one chosen here", "fr", codes("deSG"), "de", false},
        {"unknown id", "de", codes("q!SG"), "en", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new part for each case, because it remembers the chosen language and the flag, and
        // both would otherwise carry over into the next row. It has nowhere to hand requests, so
        // saving only records the choice.
        ServerSettingsManager part;
        // The store belongs to the fixture and outlives the part, so the language left by the
        // previous case has to be set back.
        config()->setString(Ids::kLanguage, "en");
        Data::SettingsInfo snapshot;
        snapshot.language = "en";
        snapshot.region = "SG";
        if (!c.chosen.empty()) {
            auto edited = boost::make_shared<Data::SettingsInfo>(snapshot);
            edited->language = c.chosen;
            part.saveToServer(snapshot, edited);
            EXPECT_FALSE(part.languageChanged) << "not before it is stored";
        }
        // The region is "SG" on both sides, so only the language can make a change. In the last
        // row "q!" is not a known language, so nothing is stored and the result is false.
        EXPECT_EQ(part.applyUserSettingSetReply(snapshot, reply, setRequest(c.value)), c.language != "en");
        EXPECT_EQ(snapshot.language, c.language);
        EXPECT_EQ(storedString(Ids::kLanguage), c.language);
        EXPECT_EQ(part.languageChanged, c.flag);
    }

    // Language and region together; zero bytes of a received region never reach the store.
    Data::SettingsInfo snapshot;
    snapshot.language = "en";
    snapshot.region = "SG";
    // The bytes are 64 65 55 00, so the language is "de" and the region "U". The zero is padding
    // and must not end up as a second character in the stored text.
    EXPECT_TRUE(server_.applyUserSettingSetReply(snapshot, reply, setRequest(0x64655500)));
    EXPECT_EQ(storedString(Ids::kLanguage), "de");
    EXPECT_EQ(storedString(Ids::kSelectedRegion), "U");
    EXPECT_EQ(snapshot.region, "U");
}

TEST_F(SettingsPartsTest, UserDataList) {
    // Every entry made here gets a version. The test of an entry without one therefore adds it by
    // hand further down.
    auto items = [](std::vector<std::tuple<uint32_t, std::string, uint32_t>> entries) {
        auto reply = boost::make_shared<ZefData::UserDataListGetReply>();
        for (const auto& e : entries) {
            auto* item = reply->add_items();
            item->set_key(std::get<0>(e));
            item->set_value(std::get<1>(e));
            item->set_version(std::get<2>(e));
        }
        return reply;
    };
    auto request = boost::make_shared<ZefData::UserDataListGetRequest>();
    Data::SettingsInfo snapshot;

    EXPECT_TRUE(client_.applyUserDataList(snapshot, items({{7007, "0", 12}}), request));
    EXPECT_FALSE(snapshot.enableSound);
    EXPECT_FALSE(storedBool(Ids::kEnableSound));
    EXPECT_EQ(versions_->getListVersion(7007), 12u);

    // "1" for a true setting changes nothing, its version included.
    EXPECT_FALSE(client_.applyUserDataList(snapshot, items({{7004, "1", 5}}), request));
    // The stored version moves only together with a value that was really changed, so the 5 sent
    // with this entry is not kept.
    EXPECT_EQ(versions_->getListVersion(7004), 0u);

    // Only exactly "1" is true.
    for (const char* text : {"true", "01"}) {
        // A fresh snapshot for each text, since the switch starts as true there. With the first
        // round's false still in place, the second text would change nothing and the call would
        // return false.
        Data::SettingsInfo s;
        EXPECT_TRUE(client_.applyUserDataList(s, items({{7009, text, 3}}), request)) << text;
        EXPECT_FALSE(s.enableScreenshotCapture) << text;
    }

    // Of two entries with one id, the last wins; an unknown id and an entry without a version
    // are skipped.
    Data::SettingsInfo s;
    // The value ends where it began, yet the call returns true and version 21 is kept, because the
    // entries are taken in order: the first turns the switch off and the second turns it on again.
    auto reply = items({{7004, "0", 20}, {7004, "1", 21}, {9999, "0", 1}});
    // This becomes the entry at index 3, with a key and a value but no version. If it were
    // applied, its "0" would turn the sound off, which the last check of this block rules out.
    reply->add_items()->set_key(7007);
    reply->mutable_items(3)->set_value("0");
    EXPECT_TRUE(client_.applyUserDataList(s, reply, request));
    EXPECT_TRUE(s.keepMessageHistory);
    EXPECT_TRUE(storedBool(Ids::kKeepMessageHistory));
    EXPECT_EQ(versions_->getListVersion(7004), 21u);
    EXPECT_TRUE(s.enableSound);

    // Never lowered.
    versions_->setListVersion(4, 9);
    client_.updateListVersionIfNewer(4, 7);
    EXPECT_EQ(versions_->getListVersion(4), 9u);
    // The counterpart to the call above: 7 is below the held 9 and is ignored, while 10 is above
    // it and is stored.
    client_.updateListVersionIfNewer(4, 10);
    EXPECT_EQ(versions_->getListVersion(4), 10u);
}

TEST_F(SettingsPartsTest, UserDataRequestCarriesTheHeldVersions) {
    connect();
    versions_->setListVersion(7007, 4);
    // The argument goes into the request as the list version. In addition, each of the client's
    // three settings is listed with the version held for it, 0 if there is none, and without a
    // value.
    client_.requestUserDataList(6);
    ASSERT_TRUE(peer_.waitForCommand(ZefData::Cmd::kUserDataListGet));
    ZefData::UserDataListGetRequest request;
    ASSERT_TRUE(request.ParseFromString(peer_.packetsOf(ZefData::Cmd::kUserDataListGet)[0].body));
    EXPECT_EQ(request.list_version(), 6u);
    ASSERT_EQ(request.items_size(), 3);
    const uint32_t keys[] = {7004, 7007, 7009};
    const uint32_t held[] = {0, 4, 0};
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(request.items(i).key(), keys[i]);
        EXPECT_EQ(request.items(i).version(), held[i]);
        EXPECT_FALSE(request.items(i).has_value());
    }
    // Asking for the list is a read, so it must not be counted among the uploads that wait for a
    // reply.
    EXPECT_EQ(client_.pendingUploads, 0u);
}

TEST(ServerSettingsRegion, AnUnknownRegionIsReset) {
    struct Case {
        const char* what;
        const char* stored;    // 7018; nullptr: absent
        const char* real;      // 5003; nullptr: absent
        std::string expected;
        bool reset;
    };
    // The rows follow the fallback order: a stored region that is in the list is kept, otherwise
    // the real region is used, and without that "SG". A missing entry is handled like an unknown
    // one.
    const Case cases[] = {
        {"known region", "US", "DE", "US", false},
        {"unknown, real region DE", "XX", "DE", "DE", true},
        {"unknown, no real region", "XX", nullptr, "SG", true},
        {"empty store", nullptr, nullptr, "SG", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Host and registration are made anew for each case, so no stored region or written reset
        // is left from the row before.
        ZefTest::TestHost host;
        auto regions =
            ZefCore::registerModuleClass<ZefCore::IRegionManager, ZefCore::RegionManager>(Keys::kRegionManager);
        ASSERT_TRUE(host.config()->setDataFile(Ids::kRegionListFile,
                                               "<regionlist><region code='SG'/><region code='DE'/><region code='US'/>"
                                               "</regionlist>"));
        if (c.stored) host.config()->setString(Ids::kSelectedRegion, c.stored);
        if (c.real) host.config()->setString(Ids::kRealRegion, c.real);
        // Has to exist before loadRegion runs, or the lines that call logs would be missed.
        ZefTest::LogCapture log;
        ServerSettingsManager part;
        std::string region;
        part.loadRegion(region);
        EXPECT_EQ(region, c.expected);
        std::string stored;
        // The key must exist afterwards if it was there before or if a reset wrote it. For the
        // empty store this proves that "SG" was saved and not just returned.
        EXPECT_EQ(host.config()->getString(Ids::kSelectedRegion, stored), c.stored != nullptr || c.reset);
        if (c.reset) {
            EXPECT_EQ(stored, c.expected);
        }
        const std::string was = c.stored ? c.stored : "";
        // Compared with the reset flag rather than just expected, so the known region also proves
        // that neither line is logged when nothing was wrong. An absent stored region is logged as
        // empty text.
        EXPECT_EQ(log.contains("invalid_select_region|rg=" + was), c.reset);
        EXPECT_EQ(log.contains("reset_select_region|rg=" + c.expected), c.reset);
    }
}

TEST_F(SettingsPartsTest, LoadingFillsTheSnapshotAndWritesTheSwitchDefaults) {
    Data::SettingsInfo snapshot;
    // Both stored values differ from the defaults, "SG" for the region and true for the switch, so
    // the checks below can tell a value that was loaded from one that was filled in.
    config()->setString(Ids::kSelectedRegion, "DE");
    config()->setBool(Ids::kReceiveNudges, false);
    server_.loadAll(snapshot);
    client_.loadEnableSound(snapshot.enableSound);
    EXPECT_EQ(snapshot.language, "en");
    EXPECT_EQ(storedString(Ids::kLanguage), "<absent>");  // the default is not written
    EXPECT_EQ(snapshot.region, "DE");
    EXPECT_EQ(snapshot.mainRegionList, (std::vector<std::string>{"SG", "DE"}));
    EXPECT_EQ(snapshot.otherRegionList.size(), 2u);
    EXPECT_FALSE(snapshot.languageMap.empty());
    EXPECT_FALSE(snapshot.receiveNudges);
    // These two switches were absent, so loading wrote their default of true. storedBool fails on
    // a missing key, so this shows they are really in the store, unlike the language, which is
    // only set in the snapshot.
    EXPECT_TRUE(storedBool(Ids::kAcceptMessagesFromStrangers));
    EXPECT_TRUE(storedBool(Ids::kAcceptRequestsFromStrangers));
    EXPECT_TRUE(snapshot.enableSound);
    EXPECT_TRUE(storedBool(Ids::kEnableSound));
}

}  // namespace
