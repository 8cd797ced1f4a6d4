#pragma once

#include <boost/shared_ptr.hpp>
#include <cstdint>
#include <string>

namespace Data {
namespace MessageInfo {

// A message record as the chat history keeps it. Made from stored columns by createFromDatabase,
// which picks the class from the message type; users cast to the class they expect.
class ZefMessageInfo {
public:
    // Message types that make a system message: a buddy pop-up's event and a client update.
    static constexpr unsigned kTypeSysEvent = 10;
    static constexpr unsigned kTypeSysUpdate = 12;

    virtual ~ZefMessageInfo() = default;

    // Builds a record from its stored columns, in column order: flags, uid, type, session id,
    // message id, state, time (seconds since 1970), text and its length, data and its length,
    // extra and its length. A length longer than its text is cut to the text. Types 10 and 12
    // give a SysMessageInfo, others a plain record.
    static boost::shared_ptr<ZefMessageInfo> createFromDatabase(unsigned flags, uint64_t uid, unsigned type,
                                                               uint64_t sessionId, uint64_t messageId,
                                                               unsigned state, uint32_t time,
                                                               const std::string& text, unsigned textLength,
                                                               const std::string& data, unsigned dataLength,
                                                               const std::string& extra, unsigned extraLength);

    unsigned flags = 0;
    uint64_t uid = 0;
    unsigned type = 0;
    uint64_t sessionId = 0;
    uint64_t messageId = 0;
    unsigned state = 0;
    uint32_t time = 0;
    std::string text;
    // Bytes: a serialised event for system messages.
    std::string data;
    std::string extra;
};

// A message the client itself raises (pop-ups); its data is a serialised ZefData::EventMessage
// or update record.
class SysMessageInfo : public ZefMessageInfo {};

}  // namespace MessageInfo
}  // namespace Data
