#pragma once

#include <google/protobuf/arena.h>

#include <algorithm>
#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <type_traits>

#include "host/basekit/Logger.h"
#include "runtime/net/RequestResults.h"
#include "runtime/net/TunnelUtil.h"
#include "schema/CommandBodies.h"
#include "schema/ZefData.pb.h"

// How a tunnel's owner turns raw bytes into typed calls. A dispatcher switches on the header's
// command and hands the bytes of the commands it knows to one of these; the typed handler then
// moves itself to the logic thread.
//
// The usual form names the command and nothing else; the message classes come from the command
// index, so a handler written for another command's messages does not compile:
//   case Cmd::kTagAdd:
//       Net::dispatchReply<Cmd::kTagAdd>(this, &TagManager::onTagAddReply, header, context, reply,
//                                        replyLength, request, requestLength);
// The forms that name the classes (<Reply, Request>, <Push>) remain for bodies the index does
// not cover.
namespace Net {

namespace detail {

// The arena the messages of one packet are parsed on, owned together with them by their shared
// pointers. Parsing then takes a few arena blocks instead of one allocation per field and string,
// and the messages, parsed on the network thread and usually freed on the logic thread, go back
// as those few blocks. A handler may keep, copy or swap them as any message.
class PacketArena {
public:
    explicit PacketArena(std::size_t wireBytes) : arena_(optionsFor(wireBytes)) {}

    template <class Message>
    static boost::shared_ptr<Message> share(const boost::shared_ptr<PacketArena>& owner) {
        return boost::shared_ptr<Message>(owner, google::protobuf::Arena::CreateMessage<Message>(&owner->arena_));
    }

private:
    // A parsed message takes several times its wire size: the first block fits a typical one.
    static google::protobuf::ArenaOptions optionsFor(std::size_t wireBytes) {
        google::protobuf::ArenaOptions options;
        options.start_block_size = std::clamp<std::size_t>(wireBytes * 16, 256, 64 * 1024);
        options.max_block_size = std::max<std::size_t>(options.start_block_size, 64 * 1024);
        return options;
    }

    google::protobuf::Arena arena_;
};

}  // namespace detail

// The message classes of a command, refused at compile time where the index has none of that
// kind (a push command has no reply, a request/reply command no push).
template <std::uint32_t Command>
struct ReplyOf {
    using type = typename ZefData::CommandBody<Command>::Reply;
    static_assert(!std::is_void<type>::value, "the command index has no reply body for this command");
};
template <std::uint32_t Command>
struct RequestOf {
    using type = typename ZefData::CommandBody<Command>::Request;
    static_assert(!std::is_void<type>::value, "the command index has no request body for this command");
};
template <std::uint32_t Command>
struct PushOf {
    using type = typename ZefData::CommandBody<Command>::Push;
    static_assert(!std::is_void<type>::value, "the command index has no push body for this command");
};

// The handler shapes, spelled once.
template <class Class, class Reply, class Request>
using ReplyHandlerOf = void (Class::*)(unsigned, unsigned, unsigned, unsigned long long, boost::shared_ptr<Reply>,
                                       boost::shared_ptr<Request>);
template <class Class, class Push>
using PushHandlerOf = void (Class::*)(unsigned, unsigned, unsigned, boost::shared_ptr<Push>);

// A reply and the request it answers: parses both and calls
// handler(command, result, header field 6, context, reply, request).
//
// A reply always reaches the handler, so that whatever its owner holds for the request ends with
// it. When either part does not parse it writes one "parse_pkt_failed|cmd=%u" line and calls the
// handler with an empty reply (and an empty request, when that part did not parse either) and the
// server's result code, or kResultUnparsable when the server reported success.
template <class Reply, class Request, class Object, class Class>
void dispatchReply(Object* self,
                   void (Class::*handler)(unsigned, unsigned, unsigned, unsigned long long, boost::shared_ptr<Reply>,
                                          boost::shared_ptr<Request>),
                   const ZefData::ClientPacketHeader& header, unsigned long long context, const char* reply,
                   unsigned replyLength, const char* request, unsigned requestLength) {
    auto arena = boost::make_shared<detail::PacketArena>(std::size_t{replyLength} + requestLength);
    auto replyMessage = detail::PacketArena::share<Reply>(arena);
    auto requestMessage = detail::PacketArena::share<Request>(arena);
    const bool replyParsed = parsePacket(*replyMessage, reply, static_cast<int>(replyLength));
    const bool requestParsed = parsePacket(*requestMessage, request, static_cast<int>(requestLength));
    unsigned result = header.err();
    if (!replyParsed || !requestParsed) {
        Logger::LogW(3, L"ZefC2STunnelBase", L"parse_pkt_failed|cmd=%u", header.cmd());
        // What a failed parse left behind is not handed on.
        if (!replyParsed) replyMessage = detail::PacketArena::share<Reply>(arena);
        if (!requestParsed) requestMessage = detail::PacketArena::share<Request>(arena);
        if (result == 0) result = kResultUnparsable;
    }
    (static_cast<Class*>(self)->*handler)(header.cmd(), result, header.server_time(), context, replyMessage,
                                          requestMessage);
}

// A synced reply handed on by the request-sync router: as dispatchReply with the context 0, but
// a part that does not parse is dropped without a line (the request was another client's, so
// nothing here waits for it).
template <class Reply, class Request, class Object, class Class>
void dispatchSyncedReply(Object* self,
                         void (Class::*handler)(unsigned, unsigned, unsigned, unsigned long long,
                                                boost::shared_ptr<Reply>, boost::shared_ptr<Request>),
                         const ZefData::ClientPacketHeader& header, const char* reply, unsigned replyLength,
                         const char* request, unsigned requestLength) {
    auto arena = boost::make_shared<detail::PacketArena>(std::size_t{replyLength} + requestLength);
    auto replyMessage = detail::PacketArena::share<Reply>(arena);
    auto requestMessage = detail::PacketArena::share<Request>(arena);
    if (!parsePacket(*replyMessage, reply, static_cast<int>(replyLength)) ||
        !parsePacket(*requestMessage, request, static_cast<int>(requestLength))) {
        return;
    }
    (static_cast<Class*>(self)->*handler)(header.cmd(), header.err(), header.server_time(), 0ULL, replyMessage,
                                          requestMessage);
}

// A push: parses it and calls handler(command, result, header field 6, push); a push that does
// not parse is dropped without a line.
template <class Push, class Object, class Class>
void dispatchPush(Object* self, void (Class::*handler)(unsigned, unsigned, unsigned, boost::shared_ptr<Push>),
                  const ZefData::ClientPacketHeader& header, const char* body, unsigned length) {
    auto push = detail::PacketArena::share<Push>(boost::make_shared<detail::PacketArena>(length));
    if (!parsePacket(*push, body, static_cast<int>(length))) return;
    (static_cast<Class*>(self)->*handler)(header.cmd(), header.err(), header.server_time(), push);
}

// --- By command -------------------------------------------------------------------------------

template <std::uint32_t Command, class Object, class Class>
void dispatchReply(Object* self,
                   ReplyHandlerOf<Class, typename ReplyOf<Command>::type, typename RequestOf<Command>::type> handler,
                   const ZefData::ClientPacketHeader& header, unsigned long long context, const char* reply,
                   unsigned replyLength, const char* request, unsigned requestLength) {
    dispatchReply<typename ReplyOf<Command>::type, typename RequestOf<Command>::type>(
        self, handler, header, context, reply, replyLength, request, requestLength);
}

template <std::uint32_t Command, class Object, class Class>
void dispatchSyncedReply(
    Object* self, ReplyHandlerOf<Class, typename ReplyOf<Command>::type, typename RequestOf<Command>::type> handler,
    const ZefData::ClientPacketHeader& header, const char* reply, unsigned replyLength, const char* request,
    unsigned requestLength) {
    dispatchSyncedReply<typename ReplyOf<Command>::type, typename RequestOf<Command>::type>(
        self, handler, header, reply, replyLength, request, requestLength);
}

template <std::uint32_t Command, class Object, class Class>
void dispatchPush(Object* self, PushHandlerOf<Class, typename PushOf<Command>::type> handler,
                  const ZefData::ClientPacketHeader& header, const char* body, unsigned length) {
    dispatchPush<typename PushOf<Command>::type>(self, handler, header, body, length);
}

}  // namespace Net
