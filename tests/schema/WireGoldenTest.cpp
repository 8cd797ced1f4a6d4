// Golden encodings: each row builds a message through its accessors, must serialise to exactly
// the given bytes, and those bytes must parse back to the same fields and serialise unchanged.
#include <cstdint>
#include <functional>
#include <limits>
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

// One table row, with the message type erased to MessageLite so that rows for different messages
// fit in one vector. `build` makes a fresh message on each call, `wire` is the expected encoding
// in the form unhex reads, and `check` receives the message parsed from those bytes, not the one
// that was built.
struct Golden {
    std::string label;
    std::function<std::unique_ptr<MessageLite>()> build;
    std::string wire;
    std::function<void(const MessageLite&)> check;
};

// T is named at each call, since it can't be deduced from a lambda; that is also what gives the
// `auto&` parameter of the fill and check lambdas its type.
template <typename T>
Golden golden(std::string label, std::function<void(T&)> fill, std::string wire,
              std::function<void(const T&)> check) {
    // The downcast in the check wrapper isn't verified at run time. It relies on the test passing
    // a message created under the type name of the built one.
    return {std::move(label),
            [fill] {
                auto m = std::make_unique<T>();
                fill(*m);
                return std::unique_ptr<MessageLite>(std::move(m));
            },
            std::move(wire), [check](const MessageLite& m) { check(static_cast<const T&>(m)); }};
}

// To read the bytes: a field starts with the key number * 8 + wire type, where 0 is a varint and 2
// is a length followed by that many bytes. So 10 is field 2 as a varint and 1a is field 3 with a
// length. Varints hold 7 bits per byte, lowest group first, and the top bit is set on all but the
// last byte.
std::vector<Golden> goldenRows() {
    using namespace ZefData;
    return {
        golden<C2cRelaySendRequest>(
            "relay request carries 0 and 1 as two keys",
            [](auto& m) { m.add_field2(0); m.add_field2(1); }, "10 00 10 01",
            [](const auto& m) {
                // A failed ASSERT leaves this lambda, so the indexed reads below are not reached
                // when the list is too short.
                ASSERT_EQ(m.field2_size(), 2);
                EXPECT_EQ(m.field2(0), 0u);
                EXPECT_EQ(m.field2(1), 1u);
                EXPECT_FALSE(m.has_target());
                EXPECT_FALSE(m.has_payload());
            }),
        golden<C2cRelaySendRequest>(
            "fields are written in number order whatever the order of setting",
            [](auto& m) {
                // The length is passed because a string made from the literal alone would end at
                // its first zero byte.
                m.set_payload(std::string("\x00\xff", 2));
                m.add_field2(0);
                m.add_field2(1);
                // Set last but written first. 0x1234 is 4660 = 36 * 128 + 52, so the low group
                // 0x34 goes out as b4 and 36 as 24.
                m.set_target(0x1234);
            },
            "08 b4 24 10 00 10 01 1a 02 00 ff",
            [](const auto& m) {
                EXPECT_EQ(m.target(), 0x1234u);
                EXPECT_EQ(m.payload(), std::string("\x00\xff", 2));
            }),
        golden<RequestInfo>(
            "update notice record", [](auto& m) { m.set_field2(65537); m.set_field7(1); },
            "10 81 80 04 38 01",
            [](const auto& m) {
                EXPECT_TRUE(m.has_field2());
                EXPECT_TRUE(m.has_field7());
                // 65537 splits into the 7-bit groups 1, 0 and 4, lowest first, which gives 81 80
                // 04.
                EXPECT_EQ(m.field2(), 65537u);
                EXPECT_EQ(m.field7(), 1u);
                // The has_ calls tell an absent field from one that was sent as zero; comparing
                // values alone would not.
                EXPECT_FALSE(m.has_field1() || m.has_field3() || m.has_field4() || m.has_field5() ||
                             m.has_field6() || m.has_field8() || m.has_field9() ||
                             m.has_field10() || m.has_field11() || m.has_field12());
            }),
        golden<EventMessage>(
            "buddy came online", [](auto& m) { m.set_event_type(0x10001); m.set_uid(1); },
            "08 81 80 04 18 01",
            [](const auto& m) {
                // Key 08 is field 1 and key 18 is field 3, so the uid follows the event type
                // directly and field 2 leaves no trace.
                EXPECT_EQ(m.event_type(), 0x10001u);
                EXPECT_EQ(m.uid(), 1u);
                EXPECT_FALSE(m.has_field2() || m.has_field4() || m.has_field5());
            }),
        golden<EventMessage>(
            "buddy started an application", [](auto& m) { m.set_event_type(0x10005); m.set_uid(1); },
            "08 85 80 04 18 01", [](const auto& m) { EXPECT_EQ(m.event_type(), 0x10005u); }),
        golden<NotificationMessage>(
            "repeated uint32 is unpacked", [](auto& m) { m.add_field11(1); m.add_field11(2); },
            "58 01 58 02",
            [](const auto& m) {
                // Each element has its own key 58 (11 * 8 + 0). The packed form would be 5a 02 01
                // 02. Protobuf parsers accept both forms, so it is the byte comparison that pins
                // this one.
                ASSERT_EQ(m.field11_size(), 2);
                EXPECT_EQ(m.field11(1), 2u);
            }),
        golden<NotificationMessage>(
            "repeated string keeps an empty element",
            [](auto& m) {
                m.add_field5("a");
                // An empty element still costs a key and a zero length, 2a 00. That is what keeps
                // the count at two after parsing.
                m.add_field5("");
            },
            "2a 01 61 2a 00",
            [](const auto& m) {
                ASSERT_EQ(m.field5_size(), 2);
                EXPECT_EQ(m.field5(0), "a");
                EXPECT_EQ(m.field5(1), "");
            }),
        golden<IMMessageInfo>(
            "negative int32 takes ten bytes", [](auto& m) { m.set_field7(-1); },
            "38 ff ff ff ff ff ff ff ff ff 01", [](const auto& m) { EXPECT_EQ(m.field7(), -1); }),
        golden<ClanMessageSendRequest>(
            "negative int32 in the clan send request",
            [](auto& m) { m.set_field5(std::numeric_limits<int32_t>::min()); },
            "28 80 80 80 80 f8 ff ff ff ff 01",
            [](const auto& m) { EXPECT_EQ(m.field5(), std::numeric_limits<int32_t>::min()); }),
        golden<MessageTypeStatusSendRequest>(
            "bool in field 3", [](auto& m) { m.set_field3(true); }, "18 01",
            [](const auto& m) { EXPECT_TRUE(m.field3()); }),
        golden<MessageTypeStatusNotify>(
            "bool moved to field 4", [](auto& m) { m.set_field4(true); }, "20 01",
            [](const auto& m) {
                // The bytes differ from the previous row only in the key, 20 for field 4 against
                // 18 for field 3, so the value must not turn up in field 3.
                EXPECT_TRUE(m.field4());
                EXPECT_FALSE(m.has_field3());
            }),
        golden<MessageListGetRequest>(
            "one empty element", [](auto& m) { m.add_ranges(); }, "0a 00",
            [](const auto& m) {
                // An element with nothing set is encoded as length zero and still counts as an
                // element.
                ASSERT_EQ(m.ranges_size(), 1);
                EXPECT_FALSE(m.ranges(0).has_field1());
            }),
        golden<GroupInfo>(
            "field 12 alone", [](auto& m) { m.set_field12(300); }, "60 ac 02",
            [](const auto& m) { EXPECT_EQ(m.field12(), 300u); }),
        golden<GroupInfoNotifyRequest>(
            "bool field 7", [](auto& m) { m.set_field7(true); }, "38 01",
            [](const auto& m) { EXPECT_TRUE(m.field7()); }),
        golden<VoxhallInviteInfo>(
            "field 10 still has a one-byte key", [](auto& m) { m.set_field10(1); }, "50 01",
            [](const auto& m) { EXPECT_EQ(m.field10(), 1u); }),
        golden<DiscussionCreateRequest>(
            "name then one key per uid",
            [](auto& m) { m.set_name("ab"); m.add_uids(7); m.add_uids(8); },
            "0a 02 61 62 10 07 10 08",
            [](const auto& m) {
                // Key 0a is field 1 with a length, here two bytes; each uid then repeats key 10.
                EXPECT_EQ(m.name(), "ab");
                ASSERT_EQ(m.uids_size(), 2);
                EXPECT_EQ(m.uids(0), 7u);
                EXPECT_EQ(m.uids(1), 8u);
            }),
        golden<LoginInfoGetReply>(
            "fields 16 to 18 take two-byte keys",
            [](auto& m) {
                m.set_region("CN");
                // Field 16 has the key 16 * 8 + 2 = 130, more than the 127 that fit in one varint
                // byte, so it becomes 82 01. Fields 17 and 18 give 8a 01 and 92 01, while field 14
                // before them still fits in 72.
                m.add_client_sessions();
                m.add_facebook_user_versions();
                // Calling the mutable accessor is enough to make the sub-message present; with
                // none of its fields set it is written with length zero.
                m.mutable_suspicious_login_info();
            },
            "72 02 43 4e 82 01 00 8a 01 00 92 01 00",
            [](const auto& m) {
                EXPECT_EQ(m.region(), "CN");
                EXPECT_EQ(m.client_sessions_size(), 1);
                EXPECT_EQ(m.facebook_user_versions_size(), 1);
                EXPECT_TRUE(m.has_suspicious_login_info());
                EXPECT_FALSE(m.has_server_setting());
            }),
        golden<HeartbeatReply>(
            "present zero is written", [](auto& m) { m.set_ccu(0); }, "08 00",
            [](const auto& m) {
                // Presence is tracked apart from the value: a field set to 0 is sent as 08 00,
                // while one never set produces no bytes.
                EXPECT_TRUE(m.has_ccu());
                EXPECT_EQ(m.ccu(), 0u);
            }),
        golden<TagAddRequest>(
            "present empty string is written", [](auto& m) { m.set_name(""); }, "0a 00",
            [](const auto& m) { EXPECT_TRUE(m.has_name()); }),
        golden<UserStatusUpdateRequest>(
            "touched empty sub-message is written", [](auto& m) { m.mutable_status(); }, "0a 00",
            [](const auto& m) {
                // The sub-message itself is present although nothing inside it is, and both facts
                // must survive parsing.
                EXPECT_TRUE(m.has_status());
                EXPECT_FALSE(m.status().has_uid());
            }),
        golden<UserStatusUpdateRequest>(
            "own status with an empty class-1 list",
            [](auto& m) {
                auto* s = m.mutable_status();
                s->set_uid(7);
                // 0x220a is 8714 = 68 * 128 + 10, hence 8a 44.
                s->set_online_status(0x220a);
                // The inner entry takes 2 bytes and the whole status 2 + 3 + 4 = 9, which is the
                // length after the first key.
                s->add_app_status_lists()->set_app_class(1);
            },
            "0a 09 08 07 10 8a 44 1a 02 08 01",
            [](const auto& m) {
                EXPECT_EQ(m.status().online_status(), 0x220au);
                ASSERT_EQ(m.status().app_status_lists_size(), 1);
                EXPECT_EQ(m.status().app_status_lists(0).app_class(), 1u);
                // An empty repeated field leaves no bytes at all, unlike an empty sub-message, so
                // the entry holds only its class.
                EXPECT_EQ(m.status().app_status_lists(0).app_statuses_size(), 0);
            }),
        golden<UserInfoUpdateRequest>(
            "signature edit", [](auto& m) { m.set_uid(1); m.set_signature("s"); },
            "08 01 32 01 73",
            [](const auto& m) {
                EXPECT_EQ(m.signature(), "s");
                // An update must carry only what was edited; a field that came out as present here
                // would look like an edit too.
                EXPECT_FALSE(m.has_profile_text1() || m.has_avatar() || m.has_profile_number() ||
                             m.has_profile_text2() || m.has_field7());
            }),
        golden<UserInfoUpdateRequest>(
            "cleared signature is sent empty", [](auto& m) { m.set_uid(1); m.set_signature(""); },
            "08 01 32 00", [](const auto& m) { EXPECT_TRUE(m.has_signature()); }),
        golden<DiscussionInfoModifyRequest>(
            "rename carries id and name only",
            [](auto& m) {
                // Both calls return the same sub-message, so the id and the name end up in one
                // info of 2 + 3 = 5 bytes.
                m.mutable_info()->set_discussion_id(9);
                m.mutable_info()->set_name("n");
            },
            "0a 05 08 09 12 01 6e",
            [](const auto& m) {
                EXPECT_EQ(m.info().name(), "n");
                EXPECT_FALSE(m.info().has_owner_uid() || m.info().has_flags());
            }),
        golden<DiscussionInfoModifyRequest>(
            "permanent flag carries id and flags only",
            [](auto& m) {
                m.mutable_info()->set_discussion_id(9);
                // Flags are field 5 of the info (key 28). The name is left unset, so no key 12
                // appears between the two.
                m.mutable_info()->set_flags(1);
            },
            "0a 04 08 09 28 01", [](const auto& m) { EXPECT_EQ(m.info().flags(), 1u); }),
        golden<ClientPacketHeader>(
            "header with every field",
            [](auto& m) {
                m.set_field1(1);
                m.set_id(1);
                m.set_field3(3);
                // 306 is 2 * 128 + 50, hence b2 02.
                m.set_cmd(306);
                // An error code of zero is set on purpose: it must go out as 28 00 and read back
                // as present.
                m.set_err(0);
                m.set_server_time(5);
                m.set_field7(7);
                m.set_field8(8);
            },
            "08 01 10 01 18 03 20 b2 02 28 00 30 05 38 07 40 08",
            [](const auto& m) {
                EXPECT_EQ(m.cmd(), 306u);
                EXPECT_TRUE(m.has_err());
                EXPECT_EQ(m.server_time(), 5u);
            }),
        golden<UserKezInfo>(
            "largest uid", [](auto& m) { m.set_uid(std::numeric_limits<uint64_t>::max()); },
            "08 ff ff ff ff ff ff ff ff ff 01",
            [](const auto& m) { EXPECT_EQ(m.uid(), std::numeric_limits<uint64_t>::max()); }),
        golden<LoginRequestData>(
            "login payload",
            [](auto& m) {
                m.set_credential("pw");
                m.set_login_mode(4);
                m.mutable_status()->set_uid(1);
                m.mutable_status()->set_online_status(0x220a);
                // The value begins with a zero byte, so without the explicit length the string
                // would be empty.
                m.set_machine_id(std::string("\x00\x01", 2));
            },
            "0a 02 70 77 10 04 1a 05 08 01 10 8a 44 22 02 00 01",
            [](const auto& m) {
                EXPECT_EQ(m.credential(), "pw");
                EXPECT_EQ(m.status().uid(), 1u);
                EXPECT_EQ(m.machine_id(), std::string("\x00\x01", 2));
            }),
        golden<UserSettingSetRequest>(
            "language ab with region CD",
            [](auto& m) {
                auto* s = m.add_settings();
                s->set_setting_type(3);
                // The value is the character codes of a, b, C and D, 61 62 43 44, with the first
                // letter in the highest byte. As a varint its groups from the low end are 44, 06,
                // 09, 0b and 06, giving c4 86 89 8b 06.
                s->set_setting_value(0x61624344);
            },
            "0a 08 08 03 10 c4 86 89 8b 06",
            [](const auto& m) {
                ASSERT_EQ(m.settings_size(), 1);
                EXPECT_EQ(m.settings(0).setting_value(), 0x61624344u);
            }),
        golden<UserDataSetRequest>(
            "user data item without version",
            [](auto& m) {
                auto* item = m.add_items();
                // 7004 is 54 * 128 + 92, hence dc 36. The item is 3 + 3 = 6 bytes long, with
                // nothing for the version.
                item->set_key(7004);
                item->set_value("1");
            },
            "0a 06 08 dc 36 12 01 31",
            [](const auto& m) {
                ASSERT_EQ(m.items_size(), 1);
                EXPECT_EQ(m.items(0).key(), 7004u);
                EXPECT_FALSE(m.items(0).has_version());
            }),
        golden<RequestSyncRequest>(
            "synced tag add",
            [](auto& m) {
                // The bodies are separate messages serialised first and stored as plain bytes, so
                // the outer message does not know their types.
                TagAddRequest request;
                request.set_name("x");
                TagAddReply reply;
                reply.set_tag_id(5);
                m.set_request_body(request.SerializeAsString());
                m.mutable_reply_header()->set_cmd(306);
                m.mutable_reply_header()->set_err(0);
                m.set_reply_body(reply.SerializeAsString());
            },
            "12 03 0a 01 78 1a 05 20 b2 02 28 00 22 02 08 05",
            [](const auto& m) {
                EXPECT_FALSE(m.has_request_header());
                EXPECT_EQ(m.reply_header().cmd(), 306u);
                TagAddReply reply;
                // The reader has to pick the matching type itself: the outer parse succeeds
                // whatever the body bytes are.
                ASSERT_TRUE(reply.ParseFromString(m.reply_body()));
                EXPECT_EQ(reply.tag_id(), 5u);
                TagAddRequest request;
                ASSERT_TRUE(request.ParseFromString(m.request_body()));
                EXPECT_EQ(request.name(), "x");
            }),
        golden<TagRemoveRequest>(
            "repeated uint64 is unpacked", [](auto& m) { m.add_tag_ids(1); m.add_tag_ids(2); },
            "08 01 08 02", [](const auto& m) { EXPECT_EQ(m.tag_ids_size(), 2); }),
        golden<InitInfoGetRequest>(
            "start-up request",
            [](auto& m) {
                m.set_app_mode(1);
                // 300 is 2 * 128 + 44, hence ac 02, the same two bytes under key 10 and key 18.
                m.set_client_version(300);
                m.set_file_version(300);
            },
            "08 01 10 ac 02 18 ac 02", [](const auto& m) { EXPECT_EQ(m.file_version(), 300u); }),
    };
}

// Takes each row through four steps: build and serialise, compare with the golden bytes, parse
// those bytes into a new message, then check its fields and serialise it again.
TEST(WireGolden, EncodesAndDecodesExactly) {
    for (const Golden& row : goldenRows()) {
        // Adds the label to any failure below, including those inside the row's lambdas, which
        // otherwise would not name the row.
        SCOPED_TRACE(row.label);
        const auto built = row.build();
        const std::string expected = unhex(row.wire);
        const std::string bytes = built->SerializeAsString();
        // Compared as hex text so that a mismatch prints readable bytes.
        EXPECT_EQ(hex(bytes), hex(expected));
        EXPECT_EQ(built->ByteSizeLong(), expected.size());

        // The message is created from its type name, so the test also needs the factory to know
        // each type used in the table.
        auto parsed = ZefData::newMessage(built->GetTypeName());
        // A fatal failure here ends the whole test and later rows don't run, while one inside
        // `check` only ends that lambda.
        ASSERT_NE(parsed, nullptr);
        // Parses the golden bytes rather than `bytes`, so decoding is tested on its own even when
        // encoding has already differed.
        ASSERT_TRUE(parsed->ParseFromArray(expected.data(), static_cast<int>(expected.size())));
        row.check(*parsed);
        EXPECT_EQ(hex(parsed->SerializeAsString()), hex(expected));
    }
}

}  // namespace
