#pragma once

#include <boost/make_shared.hpp>
#include <boost/shared_ptr.hpp>

#include "host/basekit/Logger.h"
#include "runtime/net/TunnelUtil.h"
#include "schema/ZefData.pb.h"

// How a tunnel's owner turns raw bytes into typed calls. A dispatcher switches on the header's
// command and hands the bytes of the commands it knows to one of these; the typed handler then
// moves itself to the logic thread.
namespace Net {

// A reply and the request it answers: parses both and calls
// handler(command, result, header field 6, context, reply, request). When either does not parse
// it writes one "parse_pkt_failed|cmd=%u" line and calls nothing.
template <class Reply, class Request, class Object, class Class>
void dispatchReply(Object* self,
                   void (Class::*handler)(unsigned, unsigned, unsigned, unsigned long long, boost::shared_ptr<Reply>,
                                          boost::shared_ptr<Request>),
                   const ZefData::ClientPacketHeader& header, unsigned long long context, const char* reply,
                   unsigned replyLength, const char* request, unsigned requestLength) {
    auto replyMessage = boost::make_shared<Reply>();
    auto requestMessage = boost::make_shared<Request>();
    if (!parsePacket(*replyMessage, reply, static_cast<int>(replyLength)) ||
        !parsePacket(*requestMessage, request, static_cast<int>(requestLength))) {
        Logger::LogW(3, L"ZefC2STunnelBase", L"parse_pkt_failed|cmd=%u", header.cmd());
        return;
    }
    (static_cast<Class*>(self)->*handler)(header.cmd(), header.err(), header.server_time(), context, replyMessage,
                                          requestMessage);
}

// A synced reply handed on by the request-sync router: as dispatchReply with the context 0, but
// a part that does not parse is dropped without a line.
template <class Reply, class Request, class Object, class Class>
void dispatchSyncedReply(Object* self,
                         void (Class::*handler)(unsigned, unsigned, unsigned, unsigned long long,
                                                boost::shared_ptr<Reply>, boost::shared_ptr<Request>),
                         const ZefData::ClientPacketHeader& header, const char* reply, unsigned replyLength,
                         const char* request, unsigned requestLength) {
    auto replyMessage = boost::make_shared<Reply>();
    auto requestMessage = boost::make_shared<Request>();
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
    auto push = boost::make_shared<Push>();
    if (!parsePacket(*push, body, static_cast<int>(length))) return;
    (static_cast<Class*>(self)->*handler)(header.cmd(), header.err(), header.server_time(), push);
}

}  // namespace Net
