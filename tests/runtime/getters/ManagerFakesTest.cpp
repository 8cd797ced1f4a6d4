/*
 * Checks the shared fakes themselves, so that other tests can rely on them. One test registers
 * each listed fake and fetches it through the typed getter, which proves that both use the same
 * key. The other sends a request through a real tunnel into the network fake, feeds a reply back,
 * and follows it to the typed handler. The journal shows when a fake was built, and the handles
 * keep the registrations in place.
 */
#include "tests/support/ManagerFakes.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "runtime/ObjectGetters.h"
#include "runtime/net/PacketDispatch.h"
#include "runtime/net/ZefTunnels.h"
#include "schema/CommandBodies.h"

namespace {

using namespace ZefTest;

// Fake is named by the caller and Getter is deduced. The assertions return from this helper only,
// so one fake under a wrong key does not stop the checks of the others.
template <class Fake, class Getter>
void expectFound(Journal& journal, Getter get) {
    SCOPED_TRACE(Fake::kName);
    auto handle = registerFake<Fake>(journal);
    ASSERT_TRUE(handle);
    // Removes entries left by earlier fakes and by the registration, so the "new" entry looked for
    // below can only come from the getter call. This shows that the object is built on lookup.
    journal.clear();
    auto object = get();
    ASSERT_TRUE(object) << "the fake is not under the key its getter reads";
    const auto entries = journal.entries();
    EXPECT_NE(std::find(entries.begin(), entries.end(), std::string("new ") + Fake::kName), entries.end());
    // Finding something under the key is not enough: the cast confirms that the object is this
    // fake and not another implementation of the interface.
    EXPECT_NE(dynamic_cast<Fake*>(object.get()), nullptr);
}

// Each fake sits under the key the module's typed getter reads.
TEST(ManagerFakes, EachFakeIsFoundByItsManagersGetter) {
    Journal journal;
    expectFound<MyInfoManagerFake>(journal, &getMyInfoManager);
    expectFound<NetworkRouterManagerFake>(journal, &getNetworkRouterManager);
    expectFound<LoginManagerFake>(journal, &getLoginManager);
    expectFound<SessionManagerFake>(journal, &getSessionManager);
    expectFound<VersionControlManagerFake>(journal, &getVersionControlManager);
    expectFound<SettingsManagerFake>(journal, &getSettingsManager);
    expectFound<LoginHistoryManagerFake>(journal, &getLoginHistoryManager);
    expectFound<RegionManagerFake>(journal, &getRegionManager);
    expectFound<ModuleSwitchManagerFake>(journal, &getModuleSwitchManager);
    expectFound<UserInfoManagerFake>(journal, &getUserInfoManager);
    expectFound<UserGameInfoManagerFake>(journal, &getUserGameInfoManager);
    expectFound<TagManagerFake>(journal, &getTagManager);
    expectFound<DiscussionManagerFake>(journal, &getDiscussionManager);
    expectFound<SoundManagerFake>(journal, &getSoundManager);
    expectFound<UpdateCheckManagerFake>(journal, &getUpdateCheckManager);
    expectFound<DiscussionAvatarManagerFake>(journal, &getDiscussionAvatarManager);
    expectFound<ThemeManagerFake>(journal, &getThemeManager);
    expectFound<AppUpdateManagerFake>(journal, &getAppUpdateManager);
    expectFound<FileTransHelperFake>(journal, &getFileTransHelper);
    expectFound<AvatarManagerFake>(journal, &getAvatarManager);
    expectFound<VoiceEngineManagerFake>(journal, &getVoiceEngineManager);
    expectFound<StatsManagerFake>(journal, &getStatsManager);
    expectFound<AutoTaskManagerFake>(journal, &getAutoTaskManager);
    expectFound<ZefNetworkManagerFake>(journal, &getNetworkManager);
    expectFound<MessageSessionManagerFake>(journal, &getMessageSessionManager);
    expectFound<TalkRoomManagerFake>(journal, &getTalkRoomManager);
    expectFound<ShelfAddonFake>(journal, &getShelfAddon);
}

// A minimal tunnel user: it attaches for its whole lifetime, turns raw reply bytes into typed
// messages and keeps one line per reply for the test to compare.
class TagOwner final : public Net::ZefC2STunnelBase<TagOwner> {
public:
    TagOwner() { attachC2STunnel(); }
    // Detaching in the destructor body happens while `seen` still exists, so no reply can arrive
    // at a partly destroyed object.
    ~TagOwner() { detachC2STunnel(); }
    void onC2SReply(const ZefData::ClientPacketHeader& header, unsigned long long context, const char* reply,
                    unsigned replyLength, const char* request, unsigned requestLength) override {
        // Replies to other commands are dropped, since the bytes below are parsed as the tag-add
        // message types.
        if (header.cmd() != ZefData::Cmd::kTagAdd) return;
        Net::dispatchReply<ZefData::Cmd::kTagAdd>(this, &TagOwner::onTagAdd, header, context, reply, replyLength,
                                                  request, requestLength);
    }
    // Reached through dispatchReply with the parsed messages. The name is taken from the request
    // rather than the reply, so the line it adds also proves that the request bytes were handed
    // back and parsed.
    void onTagAdd(unsigned, unsigned result, unsigned, unsigned long long context,
                  boost::shared_ptr<ZefData::TagAddReply>, boost::shared_ptr<ZefData::TagAddRequest> request) {
        seen.push_back(request->name() + "/" + std::to_string(result) + "/" + std::to_string(context));
    }
    std::vector<std::string> seen;
};

// The network fake records sends and delivers what a test hands it to the tunnels registered
// with it; a detached tunnel hears nothing.
TEST(ManagerFakes, NetworkFakeRecordsSendsAndDeliversToRegisteredTunnels) {
    Journal journal;
    std::vector<ZefNetworkManagerFake*> made;
    auto handle = registerFake<ZefNetworkManagerFake>(journal, "", &made);
    auto keep = getNetworkManager();  // the tunnel's reference alone would go with it
    // Built after `keep`, so attaching finds the network object that already exists. The size
    // check below confirms that only one was made, and also guards the access to made[0].
    auto owner = std::make_unique<TagOwner>();
    ASSERT_EQ(made.size(), 1u);
    // A plain reference into an object owned elsewhere; it stays valid because `keep` holds that
    // object to the end of the test.
    ZefNetworkManagerFake& network = *made[0];

    auto request = boost::make_shared<ZefData::TagAddRequest>();
    request->set_name("friends");
    EXPECT_TRUE(owner->sendRequest(ZefData::Cmd::kTagAdd, 7ULL, request, Net::StatusCallback()));
    ASSERT_EQ(network.sent().size(), 1u);
    EXPECT_EQ(network.sent()[0].command, ZefData::Cmd::kTagAdd);
    EXPECT_EQ(network.sent()[0].context, 7ULL);

    // Plays the server: result 0 and context 7, an empty reply message, and the very body recorded
    // from the send. The handler then reads "friends" from that body and records "friends/0/7".
    network.deliverReply(ZefData::Cmd::kTagAdd, 0, 7, ZefData::TagAddReply().SerializeAsString(),
                         network.sent()[0].body);
    EXPECT_EQ(owner->seen, std::vector<std::string>({"friends/0/7"}));

    // Destroying the owner detaches its tunnel. The network fake outlives it through `keep`, so
    // its handler count can still be read and must be back to zero.
    owner.reset();
    EXPECT_EQ(network.handlerCount(), 0u);
}

}  // namespace
