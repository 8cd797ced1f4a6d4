/*
 * Runs single heartbeats against fakes and checks what each run sent, collected, gave back and
 * logged. A test sets up the platform, network manager and statistics manager, offers them under
 * their registry keys, creates a task and calls run(1), then reads the outcome from the fakes and
 * the captured log. The fixture's runRow does this for one row of the decision table and for the
 * empty-text test, while the refusal and exception tests do the wiring themselves because they
 * need their own send behaviour. The keys must be offered before the run and held until it is
 * over.
 */
#include "module/autotask/HeartbeatAutoTask.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/linkhub/Keys.h"
#include "host/platform/ZefPlatform.h"
#include "schema/Commands.h"
#include "schema/ZefData.pb.h"
#include "tests/module/autotask/AutoTaskFakes.h"
#include "tests/support/LogCapture.h"

namespace {

using namespace AutoTaskFakes;
using ZefData::Cmd::kClientDataReport;
using ZefData::Cmd::kHeartbeat;

// Run modes are bit flags: the table combines kNormal | kDisconnected, and the disconnected bit
// alone is enough to end the run.
constexpr uint32_t kNormal = Framework::kRunModeNormal;
constexpr uint32_t kDisconnected = Framework::kRunModeDisconnected;
constexpr uint32_t kSilent = Framework::kRunModeSilent;

// The heartbeat's own lines; a run writes at most one of them.
const char* const kOwnLines[] = {"exit_autotask_not_online_or_silient", "exit_autotask_disconnected",
                                 "hb_auto_task_invalid_network_mgr", "stats_sent|num=", "hb_failed"};

// What one heartbeat run finds and what it must do.
struct Row {
    const char* label;
    // What the run finds.
    bool platform;
    uint32_t state;
    uint32_t mode;
    bool network;
    // False makes the fake refuse only the heartbeat itself; reports are still accepted.
    bool heartbeatAccepted;
    bool stats;
    bool statsReady;
    // The texts the fake statistics manager has pending, in the order their reports are expected.
    std::vector<std::string> texts;
    // What it must do.
    std::vector<unsigned> commands;  // every send it tries, in order
    bool collects;
    // Compared with the whole message, so the number in "stats_sent|num=2" counts too. With
    // nullptr none of kOwnLines may appear, and level and tag are not looked at.
    const char* line;  // its one own log line, or nullptr
    int level;
    const char* tag;
    bool result;
};

// Builds the serialized request expected for one text, so bodies can be compared byte for byte.
// The accept hooks below also use it to recognise a particular report, since all reports share one
// command.
std::string reportBody(const std::string& text) {
    ZefData::ClientDataReportRequest request;
    request.set_stats_record(text);
    return request.SerializeAsString();
}

class HeartbeatAutoTaskTest : public ::testing::Test {
protected:
    // Runs one heartbeat against what the row offers.
    bool runRow(const Row& row) {
        // New objects for each call, so the sends and collect calls of an earlier row cannot leak
        // into this one.
        platform = std::make_shared<Framework::ZefPlatform>();
        platform->setConnectionState(row.state);
        platform->setRunMode(row.mode);
        network = std::make_shared<FakeNetworkManager>();
        // The hook keeps a reference to the row, so the row must outlive every send made through
        // this fake.
        network->accept = [&row](unsigned command, const std::string&) {
            return command != kHeartbeat || row.heartbeatAccepted;
        };
        stats = std::make_shared<FakeStatsManager>(row.statsReady, row.texts);
        // Holds the registrations for the length of the run and releases them on return. A fake
        // that is not offered still exists as a fixture member, so the test can check that it was
        // left untouched.
        std::vector<std::shared_ptr<void>> keys;
        if (row.platform) keys.push_back(offer<Framework::IZefPlatform>(Keys::kPlatform, platform));
        if (row.network) keys.push_back(offer<Net::IZefNetworkManager>(Keys::kNetworkManager, network));
        if (row.stats) keys.push_back(offer<ZefCore::IStatsManager>(Keys::kStatsManager, stats));
        // Cleared just before the run, so the counts taken afterwards cover this run alone.
        log.clear();
        return createHeartbeatAutoTask("heartbeat", 60, false)->run(1);
    }

    // Declared first and therefore destroyed last, after the log and the fakes.
    IsolatedRegistry registry;
    ZefTest::LogCapture log;
    std::shared_ptr<Framework::ZefPlatform> platform;
    std::shared_ptr<FakeNetworkManager> network;
    std::shared_ptr<FakeStatsManager> stats;
};

TEST_F(HeartbeatAutoTaskTest, DecisionTable) {
    // The second text is an array of two entries but still makes one report: the expected count is
    // 2, one for each text, not 3.
    const std::vector<std::string> two = {"rec-1", "[{\"a\":1},{\"b\":2}]"};
    const char* kTask = "HeartbeatAutoTask";
    const char* kMgr = "ZefAutoTaskManager";
    const std::vector<unsigned> none;
    const std::vector<unsigned> hbOnly = {kHeartbeat};
    const std::vector<unsigned> hbAndTwo = {kHeartbeat, kClientDataReport, kClientDataReport};
    const char* offline = "exit_autotask_not_online_or_silient";
    const char* disconnected = "exit_autotask_disconnected";

    // Rows follow the order of the checks, and a row that stops early leaves the later conditions
    // fulfilled, so its outcome shows which check ended the run. State 1 with the disconnected bit
    // logs the offline line, which proves the state is checked before the run mode. Only states 2
    // and 3 get through. Statistics that are not ready and an empty list both succeed without
    // reports, but only the empty list writes a line, with num=0.
    const std::vector<Row> rows = {
        // label                       plat  state mode               net   272    stats ready  texts
        {"no platform",                false, 3, kNormal,             true, true,  true, true,  two, none, false, offline, 2, kTask, false},
        {"state 0",                    true,  0, kNormal,             true, true,  true, true,  two, none, false, offline, 2, kTask, false},
        {"state 1",                    true,  1, kNormal,             true, true,  true, true,  two, none, false, offline, 2, kTask, false},
        {"state 4",                    true,  4, kNormal,             true, true,  true, true,  two, none, false, offline, 2, kTask, false},
        {"state 1 and disconnected",   true,  1, kNormal | kDisconnected, true, true, true, true, two, none, false, offline, 2, kTask, false},
        {"state 3 disconnected",       true,  3, kNormal | kDisconnected, true, true, true, true, two, none, false, disconnected, 2, kTask, false},
        {"state 2 disconnected only",  true,  2, kDisconnected,       true, true,  true, true,  two, none, false, disconnected, 2, kTask, false},
        {"no network manager",         true,  3, kNormal,             false, true, true, true,  two, none, false, "hb_auto_task_invalid_network_mgr", 2, kMgr, false},
        {"heartbeat refused",          true,  3, kNormal,             true, false, true, true,  two, hbOnly, false, nullptr, 0, nullptr, false},
        {"no statistics manager",      true,  3, kNormal,             true, true,  false, true, two, hbOnly, false, nullptr, 0, nullptr, false},
        {"statistics not ready",       true,  3, kNormal,             true, true,  true, false, two, hbOnly, true, nullptr, 0, nullptr, true},
        {"nothing pending",            true,  3, kNormal,             true, true,  true, true,  {}, hbOnly, true, "stats_sent|num=0", 1, kMgr, true},
        {"state 3 sends all",          true,  3, kNormal,             true, true,  true, true,  two, hbAndTwo, true, "stats_sent|num=2", 1, kMgr, true},
        {"state 2 sends all",          true,  2, kNormal,             true, true,  true, true,  two, hbAndTwo, true, "stats_sent|num=2", 1, kMgr, true},
        {"silent run mode sends all",  true,  3, kSilent,             true, true,  true, true,  two, hbAndTwo, true, "stats_sent|num=2", 1, kMgr, true},
        {"run mode 0 sends all",       true,  2, 0,                   true, true,  true, true,  two, hbAndTwo, true, "stats_sent|num=2", 1, kMgr, true},
    };

    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        const bool result = runRow(row);
        EXPECT_EQ(result, row.result);
        // A refused heartbeat is listed as well, since the fake records attempts; the missing
        // reports show that the run stopped there.
        EXPECT_EQ(network->commands(), row.commands);
        EXPECT_EQ(stats->collectCalls(), row.collects ? 1 : 0);
        EXPECT_EQ(stats->nonEmptyInputs(), 0);
        // Nothing may come back here, because runRow's hook never refuses a report.
        EXPECT_TRUE(stats->restored().empty());

        // The heartbeat goes without a body and waits for its reply, each report with its text
        // and nothing waiting for a reply, both on the Alt route.
        const std::vector<FakeNetworkManager::Sent> sent = network->sent();
        for (size_t i = 0; i < sent.size(); ++i) {
            EXPECT_TRUE(sent[i].alt) << i;
            if (sent[i].command == kHeartbeat) {
                EXPECT_FALSE(sent[i].hasBody);
                EXPECT_FALSE(sent[i].noReply);
            } else {
                // A report may not be the first send. The check also protects the index below,
                // where i - 1 would wrap around for 0.
                ASSERT_GE(i, 1u);
                EXPECT_TRUE(sent[i].noReply);
                EXPECT_TRUE(sent[i].hasBody);
                // Report i carries text i - 1, because the heartbeat takes position 0: sent[1]
                // pairs with "rec-1". This holds only while no text in the table is empty, as
                // empty ones are skipped.
                EXPECT_EQ(sent[i].body, reportBody(row.texts[i - 1]));
            }
        }

        for (const char* own : kOwnLines) {
            // A prefix match, so "stats_sent|num=0" and "stats_sent|num=2" both belong to the
            // "stats_sent|num=" entry; every other entry must then count 0.
            const bool expected = row.line && std::string(row.line).find(own) == 0;
            EXPECT_EQ(log.count(own), expected ? 1u : 0u) << own;
        }
        // The prefix check above cannot tell num=0 from num=2, so the complete message is looked
        // up here, along with its level and tag.
        if (row.line) {
            bool found = false;
            for (const auto& line : log.lines()) {
                if (line.message != row.line) continue;
                found = true;
                EXPECT_EQ(line.level, row.level);
                EXPECT_EQ(line.tag, row.tag);
            }
            EXPECT_TRUE(found) << row.line;
        }
    }
}

TEST_F(HeartbeatAutoTaskTest, EmptyTextsAreSkippedAndBatchesGoAsTheyAre) {
    const std::string batch = "[{\"category\":\"x\",\"count\":3},{\"category\":\"y\",\"count\":1}]\n";
    // Only the first half of the row matters, as runRow does not read the expectations; the checks
    // follow below.
    Row row{"", true, 3, kNormal, true, true, true, true, {"", "a", "", batch, ""}, {}, true, nullptr, 0, nullptr, true};
    EXPECT_TRUE(runRow(row));
    const std::vector<FakeNetworkManager::Sent> sent = network->sent();
    // Five texts, three of them empty, leave two reports plus the heartbeat. The batch must keep
    // its trailing newline and stay in one piece.
    ASSERT_EQ(sent.size(), 3u);
    EXPECT_EQ(sent[1].body, reportBody("a"));
    EXPECT_EQ(sent[2].body, reportBody(batch));
    EXPECT_EQ(log.count("stats_sent|num=2"), 1u);
}

TEST_F(HeartbeatAutoTaskTest, RefusedReportsGoBackAndDoNotCount) {
    platform = std::make_shared<Framework::ZefPlatform>();
    platform->setConnectionState(3);
    network = std::make_shared<FakeNetworkManager>();
    // "b" and "d" are refused, "a" and "c" go.
    network->accept = [](unsigned, const std::string& body) {
        // The heartbeat passes too, since its body matches neither report.
        return body != reportBody("b") && body != reportBody("d");
    };
    stats = std::make_shared<FakeStatsManager>(true, std::vector<std::string>{"a", "b", "c", "d"});
    auto k1 = offer<Framework::IZefPlatform>(Keys::kPlatform, platform);
    auto k2 = offer<Net::IZefNetworkManager>(Keys::kNetworkManager, network);
    auto k3 = offer<ZefCore::IStatsManager>(Keys::kStatsManager, stats);

    EXPECT_TRUE(createHeartbeatAutoTask("heartbeat", 60, false)->run(1));
    // One heartbeat and four attempts: the refusal of "b" does not keep "c" and "d" from being
    // tried, and the run still succeeds.
    EXPECT_EQ(network->commands(),
              (std::vector<unsigned>{kHeartbeat, kClientDataReport, kClientDataReport, kClientDataReport,
                                     kClientDataReport}));
    EXPECT_EQ(stats->restored(), (std::vector<std::string>{"b", "d"}));
    EXPECT_EQ(log.count("stats_sent|num=2"), 1u);
    // Together with the line above this rules out a second summary with another number; 2 is the
    // four texts less the two refused.
    EXPECT_EQ(log.count("stats_sent"), 1u);
}

// A run that throws is reported as a failed run with the exception's text, and the texts it had
// not sent yet go back to the statistics manager.
TEST_F(HeartbeatAutoTaskTest, ThrowingStepsAreReportedAsFailedRuns) {
    struct Case {
        const char* label;
        unsigned throwOn;  // the command whose send throws
        // Needed besides the command to single out one send, since every report uses the same
        // command.
        std::string throwBody;
        // Chooses between a std::exception, whose text ends up in the log line, and another thrown
        // type, which leaves the bare "hb_failed".
        bool standard;
        const char* line;
        std::vector<std::string> restored;
    };
    // A heartbeat that throws gives nothing back, because no texts have been collected by then.
    // When "b" throws, "a" is already out, so "b" and the untried "c" return, while the empty text
    // between them is dropped.
    const std::vector<Case> cases = {
        {"heartbeat send, std::exception", kHeartbeat, "", true, "hb_failed|err=link down", {}},
        {"heartbeat send, other", kHeartbeat, "", false, "hb_failed", {}},
        {"second report, std::exception", kClientDataReport, reportBody("b"), true, "hb_failed|err=link down",
         {"b", "c"}},
        {"second report, other", kClientDataReport, reportBody("b"), false, "hb_failed", {"b", "c"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        platform = std::make_shared<Framework::ZefPlatform>();
        platform->setConnectionState(3);
        network = std::make_shared<FakeNetworkManager>();
        network->accept = [&c](unsigned command, const std::string& body) {
            if (command == c.throwOn && body == c.throwBody) act(c.standard ? Behaviour::kThrowStd : Behaviour::kThrowOther);
            return true;
        };
        stats = std::make_shared<FakeStatsManager>(true, std::vector<std::string>{"a", "b", "", "c"});
        auto k1 = offer<Framework::IZefPlatform>(Keys::kPlatform, platform);
        auto k2 = offer<Net::IZefNetworkManager>(Keys::kNetworkManager, network);
        auto k3 = offer<ZefCore::IStatsManager>(Keys::kStatsManager, stats);
        log.clear();

        // The exception must end inside run, which turns it into a false result.
        EXPECT_FALSE(createHeartbeatAutoTask("heartbeat", 60, false)->run(1));
        size_t failures = 0;
        for (const auto& line : log.lines()) {
            if (line.message.find("hb_failed") != 0) continue;
            ++failures;
            EXPECT_EQ(line.message, c.line);
            EXPECT_EQ(line.level, 3);
            EXPECT_EQ(line.tag, "ZefAutoTaskManager");
        }
        EXPECT_EQ(failures, 1u);
        // No summary is written, even in the cases where "a" was sent before the exception.
        EXPECT_EQ(log.count("stats_sent"), 0u);
        EXPECT_EQ(stats->restored(), c.restored);
    }
}

}  // namespace
