// How messages behave on the wire beyond plain golden encodings: what parsing keeps, merges or
// rewrites, what MergeFrom, Clear and copying do, and which inputs must be refused.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "schema/MessageFactory.h"
#include "schema/ZefData.pb.h"
#include "tests/schema/WireHex.h"

namespace {

using google::protobuf::MessageLite;
using zeftest::hex;
using zeftest::unhex;

// ParseFromArray clears the message before reading, so one object can be used for several inputs
// without values from an earlier parse showing through.
bool parseHex(MessageLite& m, const std::string& wire) {
    const std::string bytes = unhex(wire);
    return m.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
}

// A parse whose re-serialisation differs from the input on purpose.
struct Reparse {
    std::string label;
    std::string type;
    std::string in;
    std::string out;
    // Takes the base class so that rows for different message types fit into one vector. The cast
    // to the real type happens inside the wrapper that reparse builds.
    std::function<void(const MessageLite&)> check;
};

// T supplies both the type name and the cast, so the two cannot disagree: the message made from
// the name is the type the check casts to. T has to be named at the call, because a lambda does
// not let the compiler deduce it through std::function. Without a check argument the row compares
// bytes alone.
template <typename T>
Reparse reparse(std::string label, std::string in, std::string out,
                std::function<void(const T&)> check = [](const T&) {}) {
    return {std::move(label), T().GetTypeName(), std::move(in), std::move(out),
            [check](const MessageLite& m) { check(static_cast<const T&>(m)); }};
}

TEST(WireBehaviour, ParseThenSerialise) {
    using namespace ZefData;
    // A key is the field number times eight plus the wire type: 08 is field 1 as a varint, 10 is
    // field 2 as a varint, 0a is field 1 with a length. In the first row field 2 arrives before
    // field 1, and since TagAddReply does not know field 2, it is written last.
    const std::vector<Reparse> rows = {
        // Unknown fields: kept in the order met, written after the known ones.
        reparse<TagAddReply>("unknown number after known fields", "10 07 08 01", "08 01 10 07",
                             [](const auto& m) { EXPECT_EQ(m.tag_id(), 1u); }),
        reparse<EmptyPacket>("every wire type kept as unknown",
                             "08 01 12 02 61 62 1d 01 02 03 04 21 01 02 03 04 05 06 07 08 2b 08 01 2c",
                             "08 01 12 02 61 62 1d 01 02 03 04 21 01 02 03 04 05 06 07 08 2b 08 01 2c"),
        reparse<FbTokenUpdateRequest>("the skipped number 2 is an unknown field", "12 01 61 0a 01 62",
                                      "0a 01 62 12 01 61",
                                      [](const auto& m) {
                                          // Key 12 is field 2 with a length, so the "a" it carries
                                          // must end up neither in field1 nor in field3.
                                          EXPECT_EQ(m.field1(), "b");
                                          EXPECT_FALSE(m.has_field3());
                                      }),
        reparse<TagAddReply>("known number with the wrong wire type", "0a 01 00 08 02", "08 02 0a 01 00",
                             [](const auto& m) { EXPECT_EQ(m.tag_id(), 2u); }),
        reparse<TagAddReply>("wrong wire type alone leaves the field absent", "0a 01 00", "0a 01 00",
                             [](const auto& m) { EXPECT_FALSE(m.has_tag_id()); }),
        // Packed runs are read; the output is one key per element.
        reparse<NotificationMessage>("packed uint32", "5a 02 01 02", "58 01 58 02",
                                     [](const auto& m) { ASSERT_EQ(m.field11_size(), 2); }),
        reparse<C2cRelaySendRequest>("packed relay markers", "12 02 00 01", "10 00 10 01"),
        reparse<DiscussionCreateRequest>("packed uint64", "0a 01 61 12 02 07 08", "0a 01 61 10 07 10 08",
                                         [](const auto& m) {
                                             // In the input, 12 02 07 08 is field 2 with a run of
                                             // two bytes, the elements 7 and 8. The output repeats
                                             // the varint key 10 before each of them.
                                             ASSERT_EQ(m.uids_size(), 2);
                                             EXPECT_EQ(m.uids(1), 8u);
                                         }),
        reparse<UserFullInfoListGetRequest>("packed uids", "0a 02 05 06", "08 05 08 06"),
        reparse<GameLoginReply>("packed uint32 in a later field", "1a 02 01 02", "18 01 18 02"),
        reparse<ClanIdListGetReply>("packed and unpacked runs append in arrival order",
                                    "08 01 0a 02 02 03 08 04", "08 01 08 02 08 03 08 04"),
        reparse<TalkRoomInviteReply>("the same for uint64", "0a 01 09 08 0a 0a 02 0b 0c",
                                     "08 09 08 0a 08 0b 08 0c"),
        reparse<TagRemoveRequest>("empty packed run adds nothing", "0a 00", "",
                                  [](const auto& m) { EXPECT_EQ(m.tag_ids_size(), 0); }),
        // Last value wins for a scalar or string; a message occurring twice is merged.
        reparse<TagAddReply>("second scalar wins", "08 01 08 02", "08 02"),
        reparse<TagAddRequest>("second string wins", "0a 01 61 0a 01 62", "0a 01 62"),
        reparse<TalkRoomJoinReply>("second sub-message merges into the first",
                                   "0a 04 08 01 28 05 0a 06 08 02 10 03 28 06",
                                   "0a 08 08 02 10 03 28 05 28 06",
                                   [](const auto& m) {
                                       // The first part brings field1 = 1 and field5 = [5], the
                                       // second field1 = 2, field2 = 3 and field5 = [6]. Scalars
                                       // are replaced and repeated fields appended, which gives 2,
                                       // 3 and [5, 6].
                                       EXPECT_EQ(m.talk_room_info().field1(), 2u);
                                       EXPECT_EQ(m.talk_room_info().field2(), 3u);
                                       EXPECT_EQ(m.talk_room_info().field5_size(), 2);
                                   }),
        // Booleans: any non-zero varint is true and is written back as 1.
        reparse<FbConnectRequest>("bool from 2", "10 02", "10 01",
                                  [](const auto& m) { EXPECT_TRUE(m.field2()); }),
        reparse<GroupInfoNotifyRequest>("bool above 32 bits", "38 80 80 80 80 10", "38 01",
                                        [](const auto& m) { EXPECT_TRUE(m.field7()); }),
        reparse<DiscussionInfoNotifyRequest>("bool from a ten-byte varint",
                                             "30 ff ff ff ff ff ff ff ff ff 01", "30 01",
                                             [](const auto& m) { EXPECT_TRUE(m.left()); }),
        reparse<DiscussionInfoNotifyRequest>("present false stays present", "30 00", "30 00",
                                             [](const auto& m) {
                                                 // Presence is tracked apart from the value, so a
                                                 // false that was received is written again rather
                                                 // than dropped as a default.
                                                 EXPECT_TRUE(m.has_left());
                                                 EXPECT_FALSE(m.left());
                                             }),
        // Texts are taken as octets.
        reparse<TagAddRequest>("string that is not UTF-8", "0a 03 ff fe 00", "0a 03 ff fe 00",
                               [](const auto& m) {
                                   // The explicit length is needed because the value ends in a
                                   // zero byte, where a plain literal would stop.
                                   EXPECT_EQ(m.name(), std::string("\xff\xfe\x00", 3));
                               }),
        reparse<LoginInfoGetReply>("two-byte keys read back", "82 01 02 08 05 8a 01 00 82 01 00",
                                   "82 01 02 08 05 82 01 00 8a 01 00",
                                   [](const auto& m) {
                                       // The keys 82 01 and 8a 01 decode to 130 and 138, fields 16
                                       // and 17 with a length. The second field 16 arrives after
                                       // field 17 but is written beside the first, as an empty
                                       // element.
                                       ASSERT_EQ(m.client_sessions_size(), 2);
                                       EXPECT_EQ(m.client_sessions(0).field1(), 5u);
                                       EXPECT_EQ(m.facebook_user_versions_size(), 1);
                                   }),
    };
    for (const Reparse& row : rows) {
        SCOPED_TRACE(row.label);
        auto m = ZefData::newMessage(row.type);
        ASSERT_NE(m, nullptr);
        // Fatal, since after a failed parse the row's check could index elements that were never
        // read.
        ASSERT_TRUE(parseHex(*m, row.in));
        row.check(*m);
        // Passing the expected text through unhex and hex gives both sides the same spelling, and
        // a mismatch prints as readable hex.
        EXPECT_EQ(hex(m->SerializeAsString()), hex(unhex(row.out)));
        EXPECT_EQ(m->ByteSizeLong(), unhex(row.out).size());
    }
}

// The encoding carries field numbers and wire types but no message or field names, so bytes
// written by one class can be read by another whose fields agree in both.
TEST(WireBehaviour, MessagesOfTheSameLayoutReadEachOther) {
    ZefData::MessageNudgeNotify nudge;
    nudge.set_field1(1);
    nudge.set_field2(2);
    nudge.set_field3(3);
    ZefData::MessageReadRequest read;
    ASSERT_TRUE(read.ParseFromString(nudge.SerializeAsString()));
    EXPECT_EQ(read.field1(), 1u);
    EXPECT_EQ(read.field2(), 2u);
    EXPECT_EQ(read.field3(), 3u);

    ZefData::SessionKickReply kick;
    // The same holds one level down, for a repeated sub-message.
    kick.add_client_sessions()->set_field1(4);
    ZefData::SessionInfoNotifyRequest info;
    ASSERT_TRUE(info.ParseFromString(kick.SerializeAsString()));
    ASSERT_EQ(info.client_sessions_size(), 1);
    EXPECT_EQ(info.client_sessions(0).field1(), 4u);
}

TEST(WireBehaviour, MergeFromAppendsRepeatedAndOverwritesPresentFields) {
    ZefData::TagBuddyUpdateByTagRequest m;
    ASSERT_TRUE(parseHex(m, "08 01 10 02 10 03 28 09"));  // field 5 is unknown
    // The merge needs a separate source, because merging a message into itself is stopped by a
    // check, as the death test at the end shows.
    const ZefData::TagBuddyUpdateByTagRequest copy(m);
    m.MergeFrom(copy);
    EXPECT_EQ(m.tag_id(), 1u);
    ASSERT_EQ(m.added_uids_size(), 4);
    // Field 1 is overwritten with the same value, while the elements 2 and 3 and the unknown field
    // 5 are each appended a second time.
    EXPECT_EQ(hex(m.SerializeAsString()), "08 01 10 02 10 03 10 02 10 03 28 09 28 09");

    ZefData::TagBuddyUpdateByTagRequest other;
    other.set_tag_id(7);
    other.add_removed_uids(4);
    m.MergeFrom(other);
    EXPECT_EQ(m.tag_id(), 7u);
    EXPECT_EQ(m.added_uids_size(), 4);  // absent in the source: left alone
    ASSERT_EQ(m.removed_uids_size(), 1);
    EXPECT_EQ(m.removed_uids(0), 4u);

    // Sub-messages merge field by field.
    ZefData::UserInfoUpdateReply a;
    a.mutable_full_info()->mutable_basic_info()->set_uid(1);
    a.mutable_full_info()->mutable_basic_info()->set_user_name("old");
    ZefData::UserInfoUpdateReply b;
    // Only the name is set in b's basic_info, so the uid of 1 in a must survive. Replacing the
    // whole sub-message would lose it.
    b.mutable_full_info()->mutable_basic_info()->set_user_name("new");
    b.mutable_full_info()->mutable_zef_info()->set_signature("s");
    a.MergeFrom(b);
    EXPECT_EQ(a.full_info().basic_info().uid(), 1u);
    EXPECT_EQ(a.full_info().basic_info().user_name(), "new");
    EXPECT_EQ(a.full_info().zef_info().signature(), "s");

    // Elements of a repeated message field are copied, not shared.
    ZefData::UserStatusNotifyRequest from;
    from.add_statuses()->set_uid(5);
    ZefData::UserStatusNotifyRequest to;
    to.MergeFrom(from);
    // Changing the source after the merge would show up in the target if the two shared the
    // element.
    from.mutable_statuses(0)->set_uid(6);
    EXPECT_EQ(to.statuses(0).uid(), 5u);
}

TEST(WireBehaviour, ClearDropsEverything) {
    ZefData::LoginInfoGetReply m;
    // Sub-message, number, repeated element, string, empty sub-message and unknown field 100.
    ASSERT_TRUE(parseHex(m, "0a 02 08 05 10 01 42 02 08 09 72 02 43 4e 92 01 00 a0 06 01"));
    EXPECT_TRUE(m.has_server_setting());
    EXPECT_EQ(m.discussion_versions_size(), 1);
    m.Clear();
    EXPECT_EQ(m.SerializeAsString(), "");
    EXPECT_EQ(m.ByteSizeLong(), 0u);
    EXPECT_FALSE(m.has_server_setting());
    EXPECT_FALSE(m.has_my_basic_version());
    EXPECT_FALSE(m.has_region());
    EXPECT_FALSE(m.has_suspicious_login_info());
    EXPECT_EQ(m.discussion_versions_size(), 0);
    // Reading through the dropped sub-message gives the default and does not bring the old 5 back.
    EXPECT_EQ(m.server_setting().heartbeat_setting(), 0u);
    EXPECT_EQ(m.region(), "");

    // Cleared and reused, it encodes only what is set anew.
    m.set_region("DE");
    EXPECT_EQ(hex(m.SerializeAsString()), "72 02 44 45");

    // clear_x on a present zero removes it again.
    ZefData::HeartbeatReply beat;
    // Setting a field to zero still marks it present, so it takes two bytes on the wire until
    // clear_ccu removes the mark.
    beat.set_ccu(0);
    EXPECT_EQ(hex(beat.SerializeAsString()), "08 00");
    beat.clear_ccu();
    EXPECT_EQ(beat.SerializeAsString(), "");
}

TEST(WireBehaviour, CopiesCarryUnknownFields) {
    ZefData::EmptyPacket kick;
    ASSERT_TRUE(parseHex(kick, "08 01 12 01 61"));
    // The copy constructor and CopyFrom are checked separately, and the bytes must match in both
    // cases although neither field is known to EmptyPacket.
    const ZefData::EmptyPacket copied(kick);
    EXPECT_EQ(hex(copied.SerializeAsString()), "08 01 12 01 61");
    ZefData::EmptyPacket assigned;
    assigned.CopyFrom(kick);
    assigned.CopyFrom(assigned);  // copying onto itself changes nothing
    EXPECT_EQ(hex(assigned.SerializeAsString()), "08 01 12 01 61");
}

// Inputs that every message must refuse, whatever its fields.
const std::vector<std::pair<std::string, std::string>>& garbledForAll() {
    // These break the encoding itself, so it makes no difference whether a message knows the
    // field. In "08 80" the last byte announces another that never comes. 0b opens group 1, but 14
    // closes group 2. 02 is wire type 2 with field number 0, which is not allowed. "0a ff ff ff ff
    // 0f" claims a length of 4294967295.
    static const std::vector<std::pair<std::string, std::string>> rows = {
        {"truncated varint", "08 80"},
        {"varint of eleven bytes", "08 ff ff ff ff ff ff ff ff ff ff 01"},
        {"length beyond the input", "0a 05 61"},
        {"huge length", "0a ff ff ff ff 0f"},
        {"truncated fixed64", "09 01 02"},
        {"truncated fixed32", "0d 01"},
        {"zero key", "00"},
        {"field number 0", "02 00"},
        {"stray end of group", "0c"},
        {"undefined wire type 6", "0e 00"},
        {"undefined wire type 7", "0f 00"},
        {"group never closed", "0b 08 01"},
        {"group closed by another number", "0b 08 01 14"},
        {"truncated two-byte key", "82"},
        {"key without value", "82 01"},
        {"good field then garbage", "08 01 0f"},
    };
    return rows;
}

TEST(WireBehaviour, GarbledInputFailsForEveryMessage) {
    // Groups nested deeper than the runtime's recursion limit.
    const std::string deep = std::string(200, '\x0b') + std::string(200, '\x0c');
    for (const std::string& name : ZefData::messageNames()) {
        auto m = ZefData::newMessage(name);
        for (const auto& [label, wire] : garbledForAll()) {
            // The same object takes each row in turn, so a refused input must also leave it fit
            // for the next parse.
            EXPECT_FALSE(parseHex(*m, wire)) << name << ": " << label;
        }
        // Each 0b is matched by a 0c, so the groups are well formed and it is the nesting of 200,
        // above protobuf's default limit of 100, that makes the parse fail.
        EXPECT_FALSE(m->ParseFromArray(deep.data(), static_cast<int>(deep.size())))
            << name << ": deep groups";
    }
}

TEST(WireBehaviour, GarbledNestedInputFails) {
    struct Row {
        const char* label;
        std::string type;
        const char* wire;
    };
    using namespace ZefData;
    // Some rows have an outer length that fits and a fault inside it: "0a 02 08 80" holds two
    // bytes as promised, but the varint in them is cut. Others promise more than follows: the
    // login row announces five bytes after 1a and has four. In both cases the failure must travel
    // up to the outermost parse.
    const std::vector<Row> rows = {
        {"sub-message with a truncated varint", UserStatusUpdateRequest().GetTypeName(), "0a 02 08 80"},
        {"sub-message holding an end of group", UserStatusUpdateRequest().GetTypeName(), "0a 01 0c"},
        {"sub-message longer than the input", UserStatusUpdateRequest().GetTypeName(), "0a 03 08 01"},
        {"two levels down", UserFullInfoListGetReply().GetTypeName(), "0a 04 0a 02 08 80"},
        {"synced header cut short", RequestSyncRequest().GetTypeName(), "1a 02 20"},
        {"packed run beyond the input", DiscussionInfoGetRequest().GetTypeName(), "0a 03 01 02"},
        {"packed run with a cut varint", DiscussionInfoGetRequest().GetTypeName(), "0a 01 80"},
        {"login payload cut inside its status", LoginRequestData().GetTypeName(),
         "0a 02 70 77 10 04 1a 05 08 01 10 8a"},
        {"empty body with a cut unknown field", EmptyPacket().GetTypeName(), "12 02 61"},
    };
    for (const Row& row : rows) {
        auto m = ZefData::newMessage(row.type);
        // Stops with the type's name if the factory does not know it, before the pointer is used.
        ASSERT_NE(m, nullptr) << row.type;
        EXPECT_FALSE(parseHex(*m, row.wire)) << row.label;
    }
}

// Merging a message into itself is a programming error the library stops at, whatever the build:
// the check throws before any field is touched, and uncaught it ends the process.
TEST(WireBehaviourDeathTest, MergingAMessageIntoItselfStopsTheProcess) {
    // In this style the child process runs the test binary afresh up to the death statement
    // instead of carrying on from a bare fork, which matters if other threads exist.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    ZefData::UserBasicInfo info;
    ASSERT_TRUE(parseHex(info, "0801"));
    // The noexcept lambda turns the exception thrown by the check into std::terminate. Without it
    // the exception would leave the statement, and the death test would report that instead of a
    // death. The second argument must match what the dying process prints to stderr.
    EXPECT_DEATH([&]() noexcept { info.MergeFrom(info); }(), "CHECK failed");
    ZefData::Constant constant;
    // A message with nothing set is stopped as well, so the check does not depend on there being
    // anything to merge.
    EXPECT_DEATH([&]() noexcept { constant.MergeFrom(constant); }(), "CHECK failed");
}

}  // namespace
