// The schema as a whole: the message list matches ZefData.proto, every class can be made by name
// and names itself, the set-up is idempotent, and the .proto keeps to the wire rules that the
// encoding depends on.
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "schema/MessageFactory.h"
#include "schema/ZefData.pb.h"
#include "schema/ZefDataMessages.h"
#include "schema/ZefDataSetup.h"

namespace {

struct ProtoField {
    std::string label;
    std::string type;
    std::string name;
    int number;
};

struct ProtoFile {
    std::string header;  // everything before the first message
    std::vector<std::string> messages;
    std::map<std::string, std::vector<ProtoField>> fields;
    std::vector<std::string> strayLines;  // lines inside a message that are not plain fields
};

std::string protoPath() {
    return (boost::filesystem::path(ZEF_SOURCE_DIR) / "schema" / "ZefData.proto").string();
}

bool isBlankOrComment(const std::string& line) {
    const auto first = line.find_first_not_of(' ');
    return first == std::string::npos || line.compare(first, 2, "//") == 0;
}

// "message Name {" -> Name; empty when the line is something else.
std::string messageStart(const std::string& line) {
    std::istringstream words(line);
    std::string keyword, name, brace, rest;
    if (!(words >> keyword >> name >> brace) || (words >> rest)) return "";
    if (keyword != "message" || brace != "{" || line != "message " + name + " {") return "";
    return name;
}

// "  label type name = number;" in exactly that form.
bool parseField(const std::string& line, ProtoField& field) {
    std::istringstream words(line);
    std::string eq, number, rest;
    if (line.compare(0, 2, "  ") != 0 || line[2] == ' ') return false;
    if (!(words >> field.label >> field.type >> field.name >> eq >> number)) return false;
    if (words >> rest) return false;
    if (eq != "=" || number.size() < 2 || number.back() != ';') return false;
    number.pop_back();
    if (number.find_first_not_of("0123456789") != std::string::npos) return false;
    field.number = std::stoi(number);
    return (field.label == "optional" || field.label == "repeated" || field.label == "required") &&
           line == "  " + field.label + " " + field.type + " " + field.name + " = " + number + ";";
}

ProtoFile readProto() {
    ProtoFile file;
    std::ifstream in(protoPath());
    EXPECT_TRUE(in.good()) << protoPath();
    std::string line;
    std::string current;
    while (std::getline(in, line)) {
        if (current.empty()) {
            const std::string name = messageStart(line);
            if (!name.empty()) {
                current = name;
                file.messages.push_back(current);
                file.fields[current];
            } else if (file.messages.empty()) {
                file.header += line + "\n";
            } else if (!isBlankOrComment(line)) {
                file.strayLines.push_back(line);
            }
            continue;
        }
        ProtoField field;
        if (line == "}") {
            current.clear();
        } else if (isBlankOrComment(line)) {
            continue;
        } else if (parseField(line, field)) {
            file.fields[current].push_back(field);
        } else {
            file.strayLines.push_back(current + ": " + line);
        }
    }
    return file;
}

TEST(SchemaCatalogue, ProtoDeclaresTheFactoryMessagesInOrder) {
    const ProtoFile proto = readProto();
    ASSERT_EQ(proto.messages.size(), 248u);
    EXPECT_EQ(proto.messages, ZefData::messageNames());
    EXPECT_EQ(proto.messages.front(), "Constant");
    EXPECT_EQ(proto.messages.back(), "UpdateFileGetReply");
}

// Every field is a plain optional or repeated field of an allowed type: no required (which
// would make IsInitialized refuse messages), no options such as packed or default, no enums,
// groups or oneofs, numbers from 1 to 18, unique numbers and names, ascending order.
TEST(SchemaCatalogue, ProtoKeepsTheWireRules) {
    const ProtoFile proto = readProto();
    EXPECT_NE(proto.header.find("syntax = \"proto2\";"), std::string::npos);
    EXPECT_NE(proto.header.find("package ZefData;"), std::string::npos);
    EXPECT_NE(proto.header.find("option optimize_for = LITE_RUNTIME;"), std::string::npos);
    EXPECT_TRUE(proto.strayLines.empty()) << proto.strayLines.front();

    const std::set<std::string> scalars = {"uint32", "uint64", "int32", "bool", "string", "bytes"};
    const std::set<std::string> messages(proto.messages.begin(), proto.messages.end());
    int int32Fields = 0;
    for (const auto& [message, fields] : proto.fields) {
        std::set<std::string> names;
        int last = 0;
        for (const ProtoField& f : fields) {
            EXPECT_NE(f.label, "required") << message << "." << f.name;
            EXPECT_TRUE(scalars.count(f.type) || messages.count(f.type)) << message << "." << f.name;
            EXPECT_GT(f.number, last) << message << "." << f.name;
            EXPECT_LE(f.number, 18) << message << "." << f.name;
            EXPECT_TRUE(names.insert(f.name).second) << message << "." << f.name;
            last = f.number;
            if (f.type == "int32") ++int32Fields;
        }
    }
    EXPECT_EQ(int32Fields, 2);
}

TEST(SchemaCatalogue, EveryMessageIsMadeByNameAndNamesItself) {
    for (const std::string& name : ZefData::messageNames()) {
        SCOPED_TRACE(name);
        auto message = ZefData::newMessage(name);
        ASSERT_NE(message, nullptr);
        EXPECT_EQ(message->GetTypeName(), "ZefData." + name);
        std::unique_ptr<google::protobuf::MessageLite> fresh(message->New());
        EXPECT_EQ(fresh->GetTypeName(), "ZefData." + name);
        EXPECT_EQ(ZefData::newMessage("ZefData." + name)->GetTypeName(), "ZefData." + name);

        // Empty in, empty out; and with no required field every message is initialised.
        EXPECT_TRUE(message->IsInitialized());
        EXPECT_EQ(message->SerializeAsString(), "");
        EXPECT_EQ(message->ByteSizeLong(), 0u);
        EXPECT_TRUE(message->ParseFromArray("", 0));
        EXPECT_TRUE(message->IsInitialized());
        EXPECT_EQ(message->SerializeAsString(), "");
    }
    EXPECT_EQ(ZefData::newMessage("NoSuchMessage"), nullptr);
    EXPECT_EQ(ZefData::newMessage(""), nullptr);
    EXPECT_EQ(ZefData::newMessage("ZefData."), nullptr);
}

TEST(SchemaCatalogue, SetUpIsIdempotentAndLeavesEmptyDefaultInstances) {
    ZefData::protobuf_AddDesc_ZefData_2eproto();
    std::vector<const google::protobuf::MessageLite*> first;
#define ZEF_COLLECT(Name) first.push_back(&ZefData::Name::default_instance());
    ZEF_DATA_FOR_EACH_MESSAGE(ZEF_COLLECT)
#undef ZEF_COLLECT
    ZefData::protobuf_AddDesc_ZefData_2eproto();
    std::vector<const google::protobuf::MessageLite*> second;
#define ZEF_COLLECT(Name) second.push_back(&ZefData::Name::default_instance());
    ZEF_DATA_FOR_EACH_MESSAGE(ZEF_COLLECT)
#undef ZEF_COLLECT
    ASSERT_EQ(first.size(), 248u);
    EXPECT_EQ(first, second);
    for (size_t i = 0; i < first.size(); ++i) {
        EXPECT_EQ(first[i]->GetTypeName(), "ZefData." + ZefData::messageNames()[i]);
        EXPECT_EQ(first[i]->SerializeAsString(), "") << ZefData::messageNames()[i];
    }

    // A chain of reads through absent sub-messages ends in default values and creates nothing.
    ZefData::UserInfoUpdateReply reply;
    EXPECT_EQ(&reply.full_info(), &ZefData::UserFullInfo::default_instance());
    EXPECT_EQ(&reply.full_info().basic_info(), &ZefData::UserBasicInfo::default_instance());
    EXPECT_EQ(reply.full_info().basic_info().uid(), 0u);
    EXPECT_EQ(reply.full_info().basic_info().user_name(), "");
    EXPECT_FALSE(reply.has_full_info());
    EXPECT_EQ(reply.SerializeAsString(), "");
}

}  // namespace
