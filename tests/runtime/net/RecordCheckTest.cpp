/*
 * Checks the chained rules used to vet a received record: the first broken rule decides the
 * verdict and the reason, and is logged as one line. Each table row applies some rules to a fresh
 * check with a fresh log capture, then the verdict, the reason and the logged line are compared.
 * The last part does the same for a check named by an API instead of a command number.
 */
#include "runtime/net/RecordCheck.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "tests/support/LogCapture.h"

namespace {

using Net::RecordCheck;
using Net::RecordLimits;

TEST(RecordCheck, TheFirstBrokenRuleIsTheOneLineAndNoTextIsQuoted) {
    // One byte over the limit: 8193 against 8192. The repeated letter makes it easy to see whether
    // any of the text leaked into the log.
    const std::string secret(RecordLimits::kTokenBytes + 1, 's');
    const std::unordered_set<uint64_t> asked{5, 6};
    struct Case {
        const char* name;
        std::function<void(RecordCheck&)> rules;
        const char* reason;  // empty: accepted
    };
    const Case cases[] = {
        {"all kept",
         [&](RecordCheck& c) {
             // Filled by unique() as the chain runs, so 5 and then 6 both pass as first sightings.
             std::unordered_set<uint64_t> seen;
             c.present(true, "info").key(5, "id").same(5, 5, "id").among(6, asked, "id").unique(5, seen, "id");
             c.unique(6, seen, "id").text("ok", 2, "name").count(3, 3, "list").rule(true, "never");
             c.keys(std::vector<uint64_t>{1, 2, 3}, "uids");
         },
         ""},
        {"absent", [](RecordCheck& c) { c.present(false, "info").key(0, "id"); }, "info absent"},
        {"zero key", [](RecordCheck& c) { c.key(0, "id"); }, "id 0"},
        {"other key", [](RecordCheck& c) { c.same(6, 5, "id"); }, "id 6 not 5"},
        {"zero where a key is expected", [](RecordCheck& c) { c.same(0, 5, "id"); }, "id 0"},
        {"not asked for", [&](RecordCheck& c) { c.among(7, asked, "id"); }, "id 7 not asked for"},
        {"repeated key", [](RecordCheck& c) { c.keys(std::vector<uint64_t>{3, 4, 3}, "uids"); }, "uids 3 repeated"},
        {"zero in a key list", [](RecordCheck& c) { c.keys(std::vector<uint64_t>{3, 0}, "uids"); }, "uids 0"},
        {"oversized text", [&](RecordCheck& c) { c.text(secret, RecordLimits::kTokenBytes, "token"); },
         "token of 8193 bytes, over 8192"},
        {"long list", [](RecordCheck& c) { c.count(4, 3, "list"); }, "list of 4 entries, over 3"},
        {"a rule of its own, then more", [](RecordCheck& c) { c.rule(false, "mine").key(0, "id"); }, "mine"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZefTest::LogCapture log;
        RecordCheck check("ZefTest", 375);
        c.rules(check);
        const std::string reason = c.reason;
        EXPECT_EQ(check.accepted(), reason.empty());
        EXPECT_EQ(check.reason(), reason);
        if (reason.empty()) {
            EXPECT_TRUE(log.lines().empty());
        } else {
            // Rows such as "absent" break a second rule further down the chain, yet that one must
            // add no line.
            ASSERT_EQ(log.lines().size(), 1u);
            EXPECT_EQ(log.lines()[0].message, "record_refused|cmd=375, reason=" + reason);
            EXPECT_EQ(log.lines()[0].tag, "ZefTest");
        }
        // Checked for every row: a refusal may report the size of a text but not its content.
        EXPECT_EQ(log.count("sss"), 0u);
    }
    ZefTest::LogCapture log;
    // Built from a string, the check logs "api=" where a number gives "cmd=".
    EXPECT_FALSE(RecordCheck("ZefTest", std::string("app/list")).key(0, "app_id").accepted());
    EXPECT_TRUE(log.contains("record_refused|api=app/list, reason=app_id 0"));
}

}  // namespace
