// Makes ZefData messages by name. The lite runtime has no reflection, so this is the one place
// that can turn a message name from a table (the command index, a fuzz input, a test) into an
// object.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/message_lite.h>

namespace ZefData {

// A new, empty message of the given name ("TagAddRequest"; the type name "ZefData.TagAddRequest"
// is accepted too), or null when the schema has no such message.
std::unique_ptr<google::protobuf::MessageLite> newMessage(const std::string& name);

// The names of all messages, in declaration order.
const std::vector<std::string>& messageNames();

}  // namespace ZefData
