/*
 * Expands the schema's message list twice, into a table from name to creating function and into an
 * ordered list of names, so both cover the same messages.
 */
#include "schema/MessageFactory.h"

#include <unordered_map>

#include "schema/ZefData.pb.h"
#include "schema/ZefDataMessages.h"

namespace ZefData {

namespace {

using Maker = std::unique_ptr<google::protobuf::MessageLite> (*)();

const std::unordered_map<std::string, Maker>& makers() {
    // Built on the first call, which C++ makes thread-safe, and only read afterwards.
    static const std::unordered_map<std::string, Maker> table = {
#define ZEF_MAKER(Name) \
    {#Name, []() -> std::unique_ptr<google::protobuf::MessageLite> { return std::make_unique<Name>(); }},
        ZEF_DATA_FOR_EACH_MESSAGE(ZEF_MAKER)
#undef ZEF_MAKER
    };
    return table;
}

}  // namespace

std::unique_ptr<google::protobuf::MessageLite> newMessage(const std::string& name) {
    static const std::string prefix = "ZefData.";
    // A name shorter than the prefix just compares unequal. "ZefData.TagAddRequest" loses its
    // first 8 characters and is looked up as "TagAddRequest".
    const bool qualified = name.compare(0, prefix.size(), prefix) == 0;
    const std::string key = qualified ? name.substr(prefix.size()) : name;
    const auto it = makers().find(key);
    if (it == makers().end()) return nullptr;
    return it->second();
}

const std::vector<std::string>& messageNames() {
    static const std::vector<std::string> names = {
#define ZEF_NAME(Name) #Name,
        ZEF_DATA_FOR_EACH_MESSAGE(ZEF_NAME)
#undef ZEF_NAME
    };
    return names;
}

}  // namespace ZefData
