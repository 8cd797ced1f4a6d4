/*
 * Checks that a dispatch line accepts a handler only if its message classes are those of the
 * line's command, and that the line still calls the handler when a body cannot be read. The
 * compile-time half tries each call in an unevaluated context and turns a call that does not
 * compile into false, so that static_assert can also state what must be refused. The run-time half
 * sends bytes through the same kind of line into a recording handler.
 */
#include <gtest/gtest.h>

#include <type_traits>

#include "runtime/net/PacketDispatch.h"
#include "schema/CommandBodies.h"

// The command is the one name on a dispatch line: the handler's message classes must be the
// command's own, or the line does not compile.
namespace {

using namespace ZefData;

// The handlers have empty bodies because only their signatures matter: they are the types tried
// against the commands.
struct Probe {
    void onTagAdd(unsigned, unsigned, unsigned, unsigned long long, boost::shared_ptr<TagAddReply>,
                  boost::shared_ptr<TagAddRequest>) {}
    void onTagAddSwapped(unsigned, unsigned, unsigned, unsigned long long, boost::shared_ptr<TagAddRequest>,
                         boost::shared_ptr<TagAddReply>) {}
    // A command without reply data of its own takes EmptyPacket as its reply class.
    void onTagRemove(unsigned, unsigned, unsigned, unsigned long long, boost::shared_ptr<EmptyPacket>,
                     boost::shared_ptr<TagRemoveRequest>) {}
    void onBuddyNotify(unsigned, unsigned, unsigned, boost::shared_ptr<BuddyNotifyRequest>) {}
};

// This fallback answers false. The specialization below wins only when its decltype is well
// formed, so a refusal has to show in the declaration of dispatchReply; a mismatch that only its
// body trips over would not turn the answer to false.
template <std::uint32_t Command, class H, class = void>
struct CanDispatchReply : std::false_type {};
template <std::uint32_t Command, class H>
struct CanDispatchReply<Command, H,
                        std::void_t<decltype(Net::dispatchReply<Command>(
                            std::declval<Probe*>(), std::declval<H>(), std::declval<const ClientPacketHeader&>(), 0ULL,
                            nullptr, 0u, nullptr, 0u))>> : std::true_type {};

// The same probe for the synced form, which takes no context argument.
template <std::uint32_t Command, class H, class = void>
struct CanDispatchSynced : std::false_type {};
template <std::uint32_t Command, class H>
struct CanDispatchSynced<Command, H,
                         std::void_t<decltype(Net::dispatchSyncedReply<Command>(
                             std::declval<Probe*>(), std::declval<H>(), std::declval<const ClientPacketHeader&>(),
                             nullptr, 0u, nullptr, 0u))>> : std::true_type {};

// The same probe for pushes, which carry a single body and no request.
template <std::uint32_t Command, class H, class = void>
struct CanDispatchPush : std::false_type {};
template <std::uint32_t Command, class H>
struct CanDispatchPush<Command, H,
                       std::void_t<decltype(Net::dispatchPush<Command>(std::declval<Probe*>(), std::declval<H>(),
                                                                      std::declval<const ClientPacketHeader&>(),
                                                                      nullptr, 0u))>> : std::true_type {};

using TagAddHandler = decltype(&Probe::onTagAdd);
using SwappedHandler = decltype(&Probe::onTagAddSwapped);
using TagRemoveHandler = decltype(&Probe::onTagRemove);
using BuddyNotifyHandler = decltype(&Probe::onBuddyNotify);

static_assert(CanDispatchReply<Cmd::kTagAdd, TagAddHandler>::value, "");
static_assert(CanDispatchReply<Cmd::kTagRemove, TagRemoveHandler>::value, "");
// The refusals matter as much as the acceptances: if a dispatch template took any handler, the
// positive lines alone would still pass.
static_assert(!CanDispatchReply<Cmd::kTagRemove, TagAddHandler>::value, "another command's messages");
static_assert(!CanDispatchReply<Cmd::kTagAdd, SwappedHandler>::value, "reply and request swapped");
static_assert(!CanDispatchReply<Cmd::kTagAdd, TagRemoveHandler>::value, "");
static_assert(CanDispatchSynced<Cmd::kTagAdd, TagAddHandler>::value, "");
static_assert(!CanDispatchSynced<Cmd::kTagRename, TagAddHandler>::value, "");
static_assert(CanDispatchPush<Cmd::kBuddyNotify, BuddyNotifyHandler>::value, "");
static_assert(!CanDispatchPush<Cmd::kUserStatusNotify, BuddyNotifyHandler>::value, "another push's message");

// The typed line parses and calls; a body that does not parse calls it as a failure.
struct Recorder {
    int calls = 0;
    unsigned result = 0;
    std::string name;
    void onTagAdd(unsigned, unsigned err, unsigned, unsigned long long, boost::shared_ptr<TagAddReply> reply,
                  boost::shared_ptr<TagAddRequest> request) {
        ++calls;
        result = err;
        // Read without a null check, so the handler counts on a request object even when the reply
        // was unreadable.
        name = request->name();
        (void)reply;
    }
};

TEST(DispatchByCommand, ParsesTheCommandsMessagesAndFailsWhatDoesNotParse) {
    TagAddRequest request;
    request.set_name("friends");
    const std::string requestBytes = request.SerializeAsString();
    ClientPacketHeader header;
    header.set_cmd(Cmd::kTagAdd);
    Recorder recorder;
    // A reply of length 0 is a valid message with no fields set, so this call counts as parsed.
    Net::dispatchReply<Cmd::kTagAdd>(&recorder, &Recorder::onTagAdd, header, 1, "", 0, requestBytes.data(),
                                     static_cast<unsigned>(requestBytes.size()));
    EXPECT_EQ(1, recorder.calls);
    EXPECT_EQ("friends", recorder.name);
    // Each byte has its continuation bit set, so the first varint never ends within the 3 bytes
    // passed and the parse fails.
    const char junk[] = "\xff\xff\xff";
    Net::dispatchReply<Cmd::kTagAdd>(&recorder, &Recorder::onTagAdd, header, 1, junk, 3, requestBytes.data(),
                                     static_cast<unsigned>(requestBytes.size()));
    // The name is the same after both calls, so it is this count that proves the handler ran again
    // for the broken reply.
    EXPECT_EQ(2, recorder.calls);
    EXPECT_EQ(Net::kResultUnparsable, recorder.result);
    EXPECT_EQ("friends", recorder.name);
}

}  // namespace
