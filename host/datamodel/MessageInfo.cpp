/*
 * Turns the stored columns of a message into a record. The type column picks the class, then the
 * fields are filled through the base pointer, so both classes share one path.
 */
#include "host/datamodel/MessageInfo.h"

#include <algorithm>

namespace Data {
namespace MessageInfo {

namespace {

// The length counts bytes: "hello" with length 3 gives "hel", with length 9 the whole text.
std::string prefix(const std::string& text, unsigned length) {
    return text.substr(0, std::min<size_t>(text.size(), length));
}

}  // namespace

boost::shared_ptr<ZefMessageInfo> ZefMessageInfo::createFromDatabase(unsigned flags, uint64_t uid, unsigned type,
                                                                     uint64_t sessionId, uint64_t messageId,
                                                                     unsigned state, uint32_t time,
                                                                     const std::string& text, unsigned textLength,
                                                                     const std::string& data, unsigned dataLength,
                                                                     const std::string& extra,
                                                                     unsigned extraLength) {
    boost::shared_ptr<ZefMessageInfo> message;
    // The class must be settled at creation, since a later cast to SysMessageInfo finds one only
    // if the object was built as one. The type is stored in the record either way.
    if (type == kTypeSysEvent || type == kTypeSysUpdate) {
        message.reset(new SysMessageInfo());
    } else {
        message.reset(new ZefMessageInfo());
    }
    message->flags = flags;
    message->uid = uid;
    message->type = type;
    message->sessionId = sessionId;
    message->messageId = messageId;
    message->state = state;
    message->time = time;
    message->text = prefix(text, textLength);
    message->data = prefix(data, dataLength);
    message->extra = prefix(extra, extraLength);
    return message;
}

}  // namespace MessageInfo
}  // namespace Data
