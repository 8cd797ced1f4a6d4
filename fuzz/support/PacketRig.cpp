/*
 * Turns input bytes into packets and calls for one manager under test, surrounded by fakes.
 * Registration happens once per process, while each rig resets the platform state and the
 * database, then holds its own references to the fakes and the router until it is destroyed. run()
 * decodes steps and delivers them through the network fake or, for actions, on the logic thread.
 * Draining separates the stages: before a reply is chosen, at the end of a run and before anything
 * is released.
 */
#include "fuzz/support/PacketRig.h"

#include <cstdio>
#include <cstdlib>

#include "host/basekit/AppState.h"
#include "host/linkhub/Keys.h"
#include "host/linkhub/ObjBase.h"
#include "host/platform/ZefPlatform.h"
#include "runtime/load/Registration.h"
#include "runtime/router/NetworkRouterManager.h"
#include "schema/Commands.h"
#include "schema/ZefData.pb.h"
#include "tests/support/TaskSync.h"

namespace ZefFuzz {

namespace {

using namespace ZefTest;

// Every fake of the kit, and the real router; registered once for the process.
template <class... Fakes>
struct FakeSet {
    static std::vector<std::shared_ptr<void>> registerAll(Journal& journal) {
        return {registerFake<Fakes>(journal)...};
    }
    // Looks up each object by its key and erases its type, so one vector can own them all; a
    // shared_ptr<void> still destroys the real object correctly.
    static std::vector<std::shared_ptr<void>> holdAll() {
        return {std::static_pointer_cast<void>(
            Framework::GetObjBase()->getObject<typename Fakes::InterfaceType>(Fakes::kKey))...};
    }
};

using AllFakes =
    FakeSet<ZefNetworkManagerFake, AutoTaskManagerFake, MyInfoManagerFake, LoginManagerFake, SessionManagerFake,
            VersionControlManagerFake, SettingsManagerFake, LoginHistoryManagerFake, RegionManagerFake,
            ModuleSwitchManagerFake, UserInfoManagerFake, TagManagerFake, UserGameInfoManagerFake, SoundManagerFake,
            ThemeManagerFake, DiscussionManagerFake, DiscussionAvatarManagerFake, UpdateCheckManagerFake,
            AppUpdateManagerFake, FileTransHelperFake, AvatarManagerFake, VoiceEngineManagerFake,
            VoiceOverlayConfigManagerFake, StatsManagerFake, MessageSessionManagerFake, TalkRoomManagerFake,
            ShelfAddonFake>;

void setUpOnce() {
    // The static runs this once. The host comes first because the registrations build on it, and
    // their handles are static too, so they last beyond any single rig.
    static const bool done = [] {
        host();
        static const auto fakes = AllFakes::registerAll(PacketRig::journal());
        static const auto router = ZefCore::registerModuleClass<ZefCore::INetworkRouterManager,
                                                                ZefCore::NetworkRouterManager>(
            Keys::kNetworkRouterManager);
        return true;
    }();
    (void)done;
}

// Bytes 0 to 127 give 0, 128 gives 1 and 255 gives 128, so success and failure are equally likely
// for a random byte.
unsigned resultOf(uint8_t byte) { return byte < 128 ? 0u : byte - 127u; }

// ZEF_FUZZ_TRACE set: every step is written to stderr, to read what a found input does.
bool tracing() {
    static const bool on = std::getenv("ZEF_FUZZ_TRACE") != nullptr;
    return on;
}

void trace(const char* step, unsigned command, unsigned result, unsigned long long context, size_t bodySize) {
    if (tracing()) {
        std::fprintf(stderr, "step %s cmd=%u result=%u context=%llu body=%zu\n", step, command, result, context,
                     bodySize);
    }
}

}  // namespace

ZefTest::Journal& PacketRig::journal() {
    // Deliberately never deleted: the fakes are registered with a reference to it, and it must
    // stay valid even while statics are destroyed at exit.
    static Journal* const made = new Journal();
    return *made;
}

PacketRig::PacketRig() {
    setUpOnce();
    // What a previous input changed of the process: the application state, the connection
    // state and the run mode go back to where a fresh host has them, the stores are emptied.
    static const auto platform = host().host().platform();
    // Both statics are read while the first rig is made, before any step has run, so they record
    // the untouched state that later rigs return to.
    static const uint32_t connectionState = platform->getConnectionState();
    static const uint32_t runMode = platform->getRunMode();
    if (Utilities::AppState::get() != Zef::kAppStateStarting) Utilities::AppState::set(Zef::kAppStateStarting);
    platform->setConnectionState(connectionState);
    if (platform->getRunMode() != runMode) platform->setRunMode(runMode);
    clearDatabase();
    held_ = AllFakes::holdAll();
    // Must stay the last element, since the destructor releases the router with pop_back().
    held_.push_back(Framework::GetObjBase()->getObject<ZefCore::INetworkRouterManager>(Keys::kNetworkRouterManager));
}

PacketRig::~PacketRig() {
    // Tasks still queued may use the fakes, so they finish before the references go.
    drain();
    // The router first: it is attached to the network fake.
    held_.pop_back();
    held_.clear();
    // The journal is shared by all rigs; without this, entries would carry over into the next
    // input.
    journal().clear();
}

void PacketRig::drain() {
    if (!ZefTest::drainLogicThread()) {
        std::fprintf(stderr, "the logic thread did not drain\n");
        std::abort();
    }
}

void PacketRig::run(Input& input, const std::vector<unsigned>& commands, const std::vector<Action>& actions,
                    size_t maxSteps) {
    // Reads a byte only when there are commands. With four of them, byte 6 picks index 2.
    auto pickCommand = [&input, &commands]() { return commands.empty() ? 0u : commands[input.byte() % commands.size()]; };
    // A step that starts with bytes left may run past the end; its remaining reads then give zeros
    // and empty strings.
    for (size_t step = 0; step < maxSteps && !input.empty(); ++step) {
        switch (input.byte() % 5) {
            case 0: {
                // Requests may still be waiting in posted tasks; draining first makes the list of
                // sent ones complete and the pick repeatable.
                drain();
                // A copy, so `request` below stays valid if handling the reply sends further
                // requests.
                const auto sent = network().sent();
                const uint8_t pick = input.byte();
                const unsigned result = resultOf(input.byte());
                const std::string body = input.text();
                // Tested only after pick, result and body are read, so the step uses up the same
                // bytes whether or not anything was sent.
                if (sent.empty()) break;
                const auto& request = sent[pick % sent.size()];
                trace("reply", request.command, result, request.context, body.size());
                // Command, context and request body come from the request itself, so the reply
                // matches it; only the result and the body are fuzzed.
                network().deliverReply(request.command, result, request.context, body, request.body);
                break;
            }
            case 1: {
                const unsigned command = pickCommand();
                const std::string body = input.text();
                trace("push", command, 0, 0, body.size());
                network().deliverPush(command, body);
                break;
            }
            case 2: {
                const unsigned command = pickCommand();
                ZefData::RequestSyncRequest sync;
                // Both headers name the same command, so the pair is consistent and the fuzzed
                // parts are the error code and the two bodies.
                sync.mutable_request_header()->set_cmd(command);
                sync.mutable_reply_header()->set_cmd(command);
                sync.mutable_reply_header()->set_err(resultOf(input.byte()));
                sync.set_request_body(input.text());
                sync.set_reply_body(input.text());
                trace("synced", command, sync.reply_header().err(), 0, sync.reply_body().size());
                network().deliverPush(ZefData::Cmd::kRequestSync, sync.SerializeAsString());
                break;
            }
            case 3: {
                const unsigned command = pickCommand();
                // Each value is read in its own statement because the evaluation order of function
                // arguments is unspecified, and the same bytes must always decode to the same
                // step.
                const unsigned result = resultOf(input.byte());
                const unsigned long long context = input.u16();
                const std::string request = input.text();
                const std::string body = input.text();
                trace("unasked reply", command, result, context, body.size());
                network().deliverReply(command, result, context, body, request);
                break;
            }
            default: {
                const uint8_t pick = input.byte();
                trace("action", actions.empty() ? 0 : pick % actions.size(), 0, 0, 0);
                // On the logic thread, where the managers' callers are.
                if (!actions.empty()) onLogicThread([&] { actions[pick % actions.size()](input); });
                break;
            }
        }
    }
    drain();
}

}  // namespace ZefFuzz
