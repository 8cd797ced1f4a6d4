/*
 * Drives the statistics recorder through its public calls and checks the JSON texts, log lines and
 * network reports that result. Records enter through the record calls and leave through
 * collectStats, through sendStats to a loopback peer, or through storeUnsentStatsToDB into the
 * configuration store, from which a later collection takes them. StatsTest runs a whole host in a
 * temporary folder, while StatsServiceTest registers services singly so that a refused write or an
 * absent service can be staged. A collection yields nothing until makeReady has sent its signal.
 * Counts, timings and typed values need drainLogicThread before they can be checked, whereas
 * recordJson and recordUnsentJson are checked directly.
 */
#include "Manager/updates/StatsManager.h"

#include <gtest/gtest.h>

#include <json/reader.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <boost/make_shared.hpp>

#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "host/config/ZefConfig.h"
#include "host/datamodel/ZefStatsInfo.h"
#include "host/linkhub/Keys.h"
#include "host/linkhub/ObjBase.h"
#include "host/net/ZefNetworkManager.h"
#include "host/platform/ZefPlatform.h"
#include "module/autotask/HeartbeatAutoTask.h"
#include "runtime/signal/NamedSignals.h"
#include "schema/Commands.h"
#include "schema/ZefData.pb.h"
#include "tests/support/LogCapture.h"
#include "tests/support/LoopbackPeer.h"
#include "tests/support/TaskSync.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestHost.h"

namespace {

using ZefCore::StatsManager;
using ZefData::Cmd::kClientDataReport;
using ZefTest::eventually;

// The "int" member serves as the identity of a record: ints() reads it back, so lost, repeated or
// reordered records show up as a different list of numbers.
Json::Value record(const std::string& category, const std::string& action, unsigned index, int value) {
    Json::Value r(Json::objectValue);
    r["category"] = category;
    r["action"] = action;
    r["index"] = index;
    r["int"] = value;
    return r;
}

// The text is passed as a begin and end pointer, so its length, not a NUL byte, decides where it
// stops. A text that is no JSON marks the test as failed but does not end it; the caller goes on
// with whatever root holds.
Json::Value parse(const std::string& text) {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    Json::Value root;
    std::string errors;
    EXPECT_TRUE(reader->parse(text.data(), text.data() + text.size(), &root, &errors)) << text;
    return root;
}

// The "int" values of every record in the texts, in order (a text holds an array or one object).
std::vector<int> ints(const std::vector<std::string>& texts) {
    std::vector<int> out;
    for (const std::string& text : texts) {
        const Json::Value root = parse(text);
        // A lone object gives one value. Anything else is walked as an array, and a null root,
        // such as one from a failed parse, gives no values at all.
        if (root.isObject()) {
            out.push_back(root["int"].asInt());
            continue;
        }
        for (const Json::Value& r : root) out.push_back(r["int"].asInt());
    }
    return out;
}

// The upper bound is left out: range(2, 5) is 2, 3, 4, and range(3, 3) is empty.
std::vector<int> range(int from, int to) {
    std::vector<int> out;
    for (int i = from; i < to; ++i) out.push_back(i);
    return out;
}

// Unpacks the protobuf body of a report and returns the JSON text inside it, which has the form
// that ints() and parse() accept.
std::string reportText(const ZefTest::LoopbackPeer::Packet& packet) {
    ZefData::ClientDataReportRequest request;
    EXPECT_TRUE(request.ParseFromString(packet.body));
    return request.stats_record();
}

// The signal goes out to whatever recorder exists at that moment, so tests that build a new one
// call this again. Setting the run mode to 0x4 undoes the readiness as well.
void makeReady() { emitNamedSignal<NamedSignals::CheckInstalledDownloaded>(); }

// The host in a temporary folder, with the module's signals, and one recorder.
class StatsTest : public ::testing::Test {
protected:
    // Runs after the fixture's members are built, so the recorder finds the signals and the host
    // in place.
    void SetUp() override { stats = std::make_unique<StatsManager>(); }
    // The recorder goes while signals and host still exist. A test that has moved it out with
    // release() leaves a null pointer here, on which reset() does nothing.
    void TearDown() override { stats.reset(); }

    // The result of getString is ignored, so a store never written and a store already cleared
    // both read as an empty string.
    std::string stored() {
        std::string text;
        host.config()->getString(Config::Ids::kUnsentStats, text);
        return text;
    }
    // Drops the yes or no of collectStats; an empty list stands for "nothing handed out". Tests
    // that care about the difference, or about what happens to a list already filled, call
    // collectStats themselves.
    std::vector<std::string> collect() {
        std::vector<std::string> texts;
        stats->collectStats(texts);
        return texts;
    }
    // Stops the host and starts it again on the same folder; a new recorder comes with it.
    void restart() {
        // The old recorder has to go before the host it works with stops.
        stats.reset();
        // Taken as a copy, because start() needs the options after stop() has ended the run they
        // were read from.
        const ZefHost::HostOptions options = host.host().options();
        host.host().stop();
        std::string error;
        ASSERT_TRUE(host.host().start(options, &error)) << error;
        stats = std::make_unique<StatsManager>();
    }
    // The link comes up in the background, so the state is polled until it holds. This sets up the
    // network side only; the connection state that sendStats looks at is set separately on the
    // platform.
    void connect() {
        auto network = host.host().networkManager();
        network->setServerAddresses({peer.address()});
        network->connect();
        ASSERT_TRUE(eventually([&] { return network->isConnected(); }));
    }

    // Members are built in this order and destroyed in reverse, so the signals exist before the
    // host and outlive it.
    NamedSignalHolder named_ = createNamedSignals();
    ZefTest::TestHost host;
    ZefTest::LoopbackPeer peer;
    ZefTest::LogCapture log;
    std::unique_ptr<StatsManager> stats;
};

TEST_F(StatsTest, NothingIsTakenBeforeTheConnectionIsReady) {
    // Recording needs no readiness. This record is held and comes out once the signal has been
    // sent.
    stats->recordJson(record("c", "a", 1, 7));
    // The list starts filled to tell the outcomes apart: a refusal for want of readiness leaves it
    // alone, while the later success replaces "kept" instead of appending to it.
    std::vector<std::string> texts{"kept"};
    EXPECT_FALSE(stats->collectStats(texts));
    EXPECT_EQ(texts, std::vector<std::string>{"kept"});
    EXPECT_EQ(log.count("connection_not_ready"), 1u);

    makeReady();
    EXPECT_TRUE(log.contains("connection_ready"));
    EXPECT_TRUE(stats->collectStats(texts));
    // Members are written in name order, not in the order record() sets them, and the text ends in
    // a newline.
    EXPECT_EQ(texts, (std::vector<std::string>{R"([{"action":"a","category":"c","index":1,"int":7}])"
                                               "\n"}));
    // Ready but with nothing held also returns false, yet unlike the refusal above it empties the
    // list.
    EXPECT_FALSE(stats->collectStats(texts));
    EXPECT_TRUE(texts.empty());
}

// Ready texts, then counts by key, lone ends, intervals, open starts, pending and unsent records.
TEST_F(StatsTest, CollectionHandsOutEveryStoreInItsOrderByteExact) {
    makeReady();
    // Three calls with the same category, action and index fold into one record with a count of 3,
    // instead of giving three records.
    for (int i = 0; i < 3; ++i) stats->recordActionCount("b", "x", 1);
    stats->recordActionCount("a", "y", 2);
    stats->recordActionCount("B", "z", 9);  // byte order: upper case first
    stats->recordActionEndTimestamp("e", "lone", 0, 50);
    // Start 100 and end 160 share category, action and index, so they join into one record with
    // both members. The end above had no start and the start below gets no end; each of those
    // comes out with a single time.
    stats->recordActionStartTimestamp("t", "act", 1, 100);
    stats->recordActionEndTimestamp("t", "act", 1, 160);
    stats->recordActionStartTimestamp("s", "open", 0, 200);
    stats->recordInt("c", "i", 3, -5);
    Json::Value info(Json::objectValue);
    info["zeta"] = 1;
    info["alpha"] = "x";
    // The info object becomes a text of its own, outside the array, and comes first although it is
    // recorded nearly last.
    stats->recordStatsInfo(boost::make_shared<Data::ZefStatsInfo>(info));
    stats->recordUnsentJson(record("u", "v", 4, 1));
    // Waits for the work these calls leave on the logic thread; a collection before that could
    // miss some of it.
    ASSERT_TRUE(ZefTest::drainLogicThread());

    std::vector<std::string> texts;
    ASSERT_TRUE(stats->collectStats(texts));
    const std::vector<std::string> expected{
        "{\"alpha\":\"x\",\"zeta\":1}\n",
        "[{\"action\":\"z\",\"category\":\"B\",\"count\":1,\"index\":9},"
        "{\"action\":\"y\",\"category\":\"a\",\"count\":1,\"index\":2},"
        "{\"action\":\"x\",\"category\":\"b\",\"count\":3,\"index\":1},"
        "{\"action\":\"lone\",\"category\":\"e\",\"end\":50,\"index\":0},"
        "{\"action\":\"act\",\"category\":\"t\",\"end\":160,\"index\":1,\"start\":100},"
        "{\"action\":\"open\",\"category\":\"s\",\"index\":0,\"start\":200},"
        "{\"action\":\"i\",\"category\":\"c\",\"index\":3,\"int\":-5},"
        "{\"action\":\"v\",\"category\":\"u\",\"index\":4,\"int\":1}]\n"};
    EXPECT_EQ(texts, expected);
    // The first collection emptied every store used above, so nothing is left for a second.
    EXPECT_FALSE(stats->collectStats(texts));
}

TEST_F(StatsTest, TimingsAndTypedRecords) {
    makeReady();
    // Two starts without an end: the first closes at the second, which stays open.
    stats->recordActionStartTimestamp("t", "a", 0, 100);
    stats->recordActionStartTimestamp("t", "a", 0, 130);
    // Both times lie above 32 bits: 0x100000005 is 4294967301 and 0x100000007 is 4294967303. Cut
    // to 32 bits they would be 5 and 7, so the expected text shows that records keep the full
    // width.
    stats->recordActionStartTimestamp("t", "b", 0, 0x100000005ull);
    stats->recordActionStartTimestamp("t", "b", 0, 0x100000007ull);
    ASSERT_TRUE(ZefTest::drainLogicThread());
    // Closed intervals come first, then the starts still open. Each second start thus appears
    // twice, as the end of one record and as the start of another.
    EXPECT_EQ(collect(), (std::vector<std::string>{
                             "[{\"action\":\"a\",\"category\":\"t\",\"end\":130,\"index\":0,\"start\":100},"
                             "{\"action\":\"b\",\"category\":\"t\",\"end\":4294967303,\"index\":0,\"start\":4294967301},"
                             "{\"action\":\"a\",\"category\":\"t\",\"index\":0,\"start\":130},"
                             "{\"action\":\"b\",\"category\":\"t\",\"index\":0,\"start\":4294967303}]\n"}));
    // The reported time is that of the second start, the moment at which the lacking end is
    // noticed.
    EXPECT_TRUE(log.contains("no_end_timestampt|cat=t, act=a, ind=0, ts=130"));
    EXPECT_TRUE(log.contains("no_end_timestampt|cat=t, act=b, ind=0, ts=7"));  // printed as 32 bits
    EXPECT_TRUE(log.contains("recording_action_start_timestampt|cat=t, act=b, ind=0, ts=4294967303"));

    // The open start went out with the collection: a later end is an end alone.
    stats->recordActionEndTimestamp("t", "a", 0, 150);
    // A last argument of 0 means no time: the record has no "timestamp" member. The 7 in the next
    // call adds one.
    stats->recordString("s", "plain", 1, "text", 0);
    stats->recordString("s", "stamped", 2, "text", 7);
    // The largest 64-bit value; passing through a signed or floating type on the way would change
    // its digits.
    stats->recordUInt64("n", "u", 3, 18446744073709551615ull);
    // A false value is still written out, not treated as absent.
    stats->recordBool("n", "b", 4, false);
    stats->recordTimestamp("n", "t", 5, 1700000000123ull);
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_EQ(collect(), (std::vector<std::string>{
                             "[{\"action\":\"a\",\"category\":\"t\",\"end\":150,\"index\":0},"
                             "{\"action\":\"plain\",\"category\":\"s\",\"index\":1,\"string\":\"text\"},"
                             "{\"action\":\"stamped\",\"category\":\"s\",\"index\":2,\"string\":\"text\",\"timestamp\":7},"
                             "{\"action\":\"u\",\"category\":\"n\",\"index\":3,\"uint64\":18446744073709551615},"
                             "{\"action\":\"b\",\"bool\":false,\"category\":\"n\",\"index\":4},"
                             "{\"action\":\"t\",\"category\":\"n\",\"index\":5,\"timestamp\":1700000000123}]\n"}));
    // The description lists members in name order as name:value, each followed by a semicolon and
    // a space, the last one included.
    EXPECT_TRUE(log.contains("recording_json|cont=action:plain; category:s; index:1; string:text; "));
    EXPECT_TRUE(log.contains("recording_action_end_timestampt|cat=t, act=a, ind=0, ts=150"));
}

// A text takes at most 50 records. 120 records give 50, 50 and 20; exactly 50 give one full text
// with no empty one after it; 51 spill a single record into a second text.
TEST_F(StatsTest, RecordsArePackedFiftyToAText) {
    makeReady();
    struct Case {
        int records;
        std::vector<size_t> sizes;
    };
    // The cases share one recorder. That works because each collection empties it, so the next
    // case starts from nothing.
    for (const Case& c : {Case{120, {50, 50, 20}}, Case{50, {50}}, Case{51, {50, 1}}, Case{1, {1}}}) {
        SCOPED_TRACE(c.records);
        for (int i = 0; i < c.records; ++i) stats->recordJson(record("c", "a", 0, i));
        const std::vector<std::string> texts = collect();
        std::vector<size_t> sizes;
        for (const std::string& text : texts) {
            EXPECT_EQ(text.back(), '\n');
            // The first newline is also the last character, so each text is exactly one line.
            EXPECT_EQ(text.find('\n'), text.size() - 1);
            sizes.push_back(parse(text).size());
        }
        EXPECT_EQ(sizes, c.sizes);
        // Joining the texts gives the recording order again, across the borders between them.
        EXPECT_EQ(ints(texts), range(0, c.records));
    }
}

TEST_F(StatsTest, RecordDescriptionsAndRecordsThatAreNoObjects) {
    Json::Value r = record("c", "a", 1, 5);
    // The log description covers plain values only. The array is left out of it and named on a
    // line of its own, while null appears with nothing after the colon. The record itself is
    // accepted all the same.
    r["list"] = Json::Value(Json::arrayValue);
    r["flag"] = true;
    r["none"] = Json::Value();
    stats->recordJson(r);
    EXPECT_TRUE(log.contains("recording_json|cont=action:a; category:c; flag:true; index:1; int:5; none:; "));
    EXPECT_TRUE(log.contains("serialize_json_failed|name=list"));
    stats->recordUnsentJson(r);
    EXPECT_TRUE(log.contains("recording_unsent_json|cont=action:a; category:c; flag:true; index:1; int:5; none:; "));
    EXPECT_TRUE(log.contains("serialize_unsent_json_failed|name=list"));

    // A value that is no object is no record: refused with a line, never a batch element.
    stats->recordJson(Json::Value("text"));
    stats->recordUnsentJson(Json::Value(Json::arrayValue));
    EXPECT_TRUE(log.contains("recording_json_refused"));
    EXPECT_TRUE(log.contains("recording_unsent_json_refused"));
    makeReady();
    const std::vector<std::string> texts = collect();
    ASSERT_EQ(texts.size(), 1u);
    // The two elements are r recorded as pending and r recorded as unsent. The refused string and
    // the refused array have left no trace.
    EXPECT_EQ(parse(texts[0]).size(), 2u);
}

TEST_F(StatsTest, UnsentRecordsSurviveARestartAndComeOutOnce) {
    EXPECT_TRUE(stats->storeUnsentStatsToDB());  // nothing held: nothing written
    EXPECT_EQ(stored(), "");
    EXPECT_TRUE(log.contains("store_unsent_stats|num=0"));
    // The line with count= belongs to an actual write, so it must not appear when there was
    // nothing to write.
    EXPECT_FALSE(log.contains("store_unsent_stats|count="));

    for (int i = 1; i <= 3; ++i) stats->recordUnsentJson(record("u", "a", 0, i));
    stats->recordJson(record("p", "a", 0, 99));  // pending records are not kept
    EXPECT_TRUE(stats->storeUnsentStatsToDB());
    EXPECT_TRUE(log.contains("store_unsent_stats|count=3, res=1"));
    EXPECT_EQ(ints({stored()}), (std::vector<int>{1, 2, 3}));

    restart();
    // Stopping and starting the host leaves the stored list alone; it is the collection below that
    // takes it and clears it.
    EXPECT_EQ(ints({stored()}), (std::vector<int>{1, 2, 3}));
    makeReady();
    EXPECT_EQ(ints(collect()), (std::vector<int>{1, 2, 3}));
    EXPECT_TRUE(log.contains("db_unsent_stats|count=3"));
    EXPECT_EQ(stored(), "");
    // The stored records were cleared when they were handed out, so they do not come a second
    // time.
    EXPECT_TRUE(collect().empty());
}

// Records held here come first, those stored before after them; each once.
TEST_F(StatsTest, AStoreMergesWithWhatWasStoredBefore) {
    stats->recordUnsentJson(record("u", "a", 0, 1));
    ASSERT_TRUE(stats->storeUnsentStatsToDB());
    stats->recordUnsentJson(record("u", "a", 0, 2));
    stats->recordUnsentJson(record("u", "a", 0, 3));
    ASSERT_TRUE(stats->storeUnsentStatsToDB());
    // The number covers the merged list: two records held here plus the one stored before.
    EXPECT_TRUE(log.contains("store_unsent_stats|num=3"));
    EXPECT_EQ(ints({stored()}), (std::vector<int>{2, 3, 1}));
    // Nothing new is held now. Writing again must neither lose the stored list nor repeat it.
    ASSERT_TRUE(stats->storeUnsentStatsToDB());
    EXPECT_EQ(ints({stored()}), (std::vector<int>{2, 3, 1}));

    // Whatever does not hold an array is cleared at the collection and adds nothing.
    host.config()->setString(Config::Ids::kUnsentStats, "{\"not\":\"a list\"}");
    // The string set above replaced the records 2, 3 and 1, so an empty collection is right here:
    // no array is left to take records from.
    makeReady();
    EXPECT_TRUE(collect().empty());
    EXPECT_EQ(stored(), "");
    // Text that breaks off in the middle cannot be parsed at all. It is logged as bad and cleared,
    // so it is not met again at the next collection.
    host.config()->setString(Config::Ids::kUnsentStats, "[1,");
    EXPECT_TRUE(collect().empty());
    EXPECT_TRUE(log.contains("db_unsent_stats_bad"));
    EXPECT_EQ(stored(), "");
}

// Whatever bytes a record's strings hold, the store and the collection give them back as they
// were, also text that is not UTF-8.
TEST_F(StatsTest, StoredRecordsKeepTheirBytes) {
    // The names mix valid UTF-8, byte sequences that are not, and characters that JSON has to
    // escape. The one with a NUL inside needs its length, 6, spelled out, since a plain literal
    // would end at the NUL.
    const std::vector<std::string> names{"a\x84.exe", "\xff\xfe", std::string("nul\0in", 6), "caf\xc3\xa9",
                                         "\xed\xa0\x80", "tab\tquote\"", "\xf0\x9f\x8e\xae"};
    for (const std::string& name : names) {
        SCOPED_TRACE(::testing::PrintToString(name));
        Json::Value sent = record(name, "a", 0, 1);
        sent["text"] = name;
        stats->recordUnsentJson(sent);
        ASSERT_TRUE(stats->storeUnsentStatsToDB());
        // A new recorder holds nothing in memory, so whatever is collected below must have gone
        // through the store.
        restart();
        makeReady();
        const std::vector<std::string> texts = collect();
        ASSERT_EQ(texts.size(), 1u);
        const Json::Value back = parse(texts[0]);
        // One record only: those of the earlier names were cleared when they were collected.
        ASSERT_EQ(back.size(), 1u);
        EXPECT_EQ(back[0]["category"].asString(), name);
        EXPECT_EQ(back[0]["text"].asString(), name);
        // Equal member names show that whatever the store does to carry the bytes adds no member
        // to the record handed back.
        EXPECT_EQ(back[0].getMemberNames(), sent.getMemberNames());
    }
}

TEST_F(StatsTest, StoresAreBoundedAndDropsAreReportedOnce) {
    // Pending records are limited to 10,000 and the oldest give way: of 0 to 10049, the first 50
    // are dropped and 50 to 10049 remain.
    for (int i = 0; i < 10050; ++i) stats->recordJson(record("c", "a", 0, i));
    makeReady();
    std::vector<std::string> texts = collect();
    EXPECT_EQ(ints(texts), range(50, 10050));
    EXPECT_EQ(log.count("stats_dropped|list=pending, num=50"), 1u);
    EXPECT_EQ(log.count("stats_dropped"), 1u);
    // A further collection with no new drops must not repeat the report.
    collect();
    EXPECT_EQ(log.count("stats_dropped"), 1u);

    // Handed-back texts: the newest 500 are kept.
    for (int i = 0; i < 502; ++i) stats->restoreUnsentStats("[{\"int\":" + std::to_string(i) + "}]\n");
    // This limit counts texts, not records. 502 texts less 500 leaves 2 dropped, those holding 0
    // and 1.
    texts = collect();
    EXPECT_EQ(ints(texts), range(2, 502));
    EXPECT_EQ(log.count("stats_dropped|list=returned, num=2"), 1u);

    // The store holds at most 10,000 records; the earliest stored go first.
    for (int i = 0; i < 6000; ++i) stats->recordUnsentJson(record("u", "a", 0, i));
    ASSERT_TRUE(stats->storeUnsentStatsToDB());
    for (int i = 6000; i < 12000; ++i) stats->recordUnsentJson(record("u", "a", 0, i));
    ASSERT_TRUE(stats->storeUnsentStatsToDB());
    // The newly held records go in front and the merged list is cut at its end. The 6000 new ones
    // leave room for 4000 of the earlier list, so 0 to 3999 stay and 4000 to 5999, 2000 records,
    // are dropped.
    std::vector<int> expected = range(6000, 12000);
    for (int i : range(0, 4000)) expected.push_back(i);
    EXPECT_EQ(ints({stored()}), expected);
    EXPECT_EQ(log.count("stats_dropped|list=stored, num=2000"), 1u);
}

// Texts the network manager refuses come back, ahead of everything else, unchanged.
TEST_F(StatsTest, RefusedTextsComeOutFirstAndAreStoredAtTheEnd) {
    host.host().platform()->setConnectionState(3);  // online, but the network manager has no link
    makeReady();
    for (int i = 0; i < 60; ++i) stats->recordJson(record("c", "a", 0, i));
    // The 60 records are collected as texts of 50 and 10. Neither is accepted, so the number sent
    // is 0 and both return to the recorder.
    stats->sendStats();
    EXPECT_TRUE(log.contains("stats_sent|num=0"));

    stats->recordJson(record("c", "a", 0, 60));
    std::vector<std::string> texts = collect();
    // Returned texts are not packed again: the 10 records of the second text stay alone, and the
    // new record 60 gets a third text although the second has room.
    ASSERT_EQ(texts.size(), 3u);
    EXPECT_EQ(parse(texts[0]).size(), 50u);
    EXPECT_EQ(ints(texts), range(0, 61));

    // Handed back again, then stored with the unsent records, after them: the restart brings
    // every record back once.
    for (const std::string& text : texts) stats->restoreUnsentStats(text);
    // A handed-back text is taken without a complaint here. The store has to split texts into
    // records, so the one that cannot be parsed is dropped there and counted as 1.
    stats->restoreUnsentStats("not json");
    stats->recordUnsentJson(record("u", "a", 0, 100));
    ASSERT_TRUE(stats->storeUnsentStatsToDB());
    EXPECT_TRUE(log.contains("stats_dropped|list=returned, num=1"));
    std::vector<int> expected{100};
    for (int i : range(0, 61)) expected.push_back(i);
    EXPECT_EQ(ints({stored()}), expected);

    restart();
    makeReady();
    // Now the records come from the store as single records, in stored order: 100 first, then 0 to
    // 60.
    EXPECT_EQ(ints(collect()), expected);
}

// What sendStats sends, by connection state, run mode and the quit.
TEST_F(StatsTest, SendStatsFollowsTheConnectionAndTheQuit) {
    // The link stays up for all rows, so what differs between them is decided by connection state,
    // run mode and quitting alone.
    connect();
    struct Row {
        const char* label;
        uint32_t state;
        uint32_t mode;
        bool quitting;
        // How many reports this row adds at the peer, followed by the log line that must appear
        // exactly once.
        size_t reports;
        const char* line;
    };
    // States 2 and 3 let a report out and state 1 does not. Quitting lifts that condition, so
    // state 0 sends as well. Run mode bit 0x4 overrides both: it stops the signed-in row, even
    // with 0x1 set beside it, and the quitting one.
    const Row rows[] = {
        {"not online", 1, 0x1, false, 0, "send_stats_failed|err=not_online_or_silient"},
        {"signing in", 2, 0x1, false, 1, "stats_sent|num=1"},
        {"signed in", 3, 0x8, false, 1, "stats_sent|num=1"},
        {"quitting while not online", 0, 0x1, true, 1, "stats_sent|num=1"},
        {"disconnected", 3, 0x4 | 0x1, false, 0, "send_stats_failed|err=disconnected"},
        {"disconnected while quitting", 0, 0x4, true, 0, "send_stats_failed|err=disconnected"},
    };
    // A running total, because the peer keeps the packets of all earlier rows.
    size_t reports = 0;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        // A fresh recorder for each row keeps the unsent record and the quit of one row out of the
        // next.
        stats = std::make_unique<StatsManager>();
        host.host().platform()->setConnectionState(row.state);
        host.host().platform()->setRunMode(row.mode);
        // Must follow the change of run mode, since mode 0x4 takes readiness away. The record
        // comes later still, because a change of mode can itself set off a send.
        makeReady();
        stats->recordJson(record("c", row.label, 0, 1));
        // From here on the log holds only what this row's send or quit writes.
        log.clear();
        if (row.quitting) {
            // Nobody calls sendStats in this case; the recorder reacts to the signal by sending on
            // its own.
            emitNamedSignal<NamedSignals::AboutToQuit>();
            EXPECT_TRUE(log.contains("about_to_quit"));
        } else {
            stats->sendStats();
        }
        EXPECT_EQ(log.count(row.line), 1u);
        reports += row.reports;
        if (row.reports != 0) {
            ASSERT_TRUE(peer.waitForCommand(kClientDataReport, reports));
            EXPECT_EQ(ints({reportText(peer.packetsOf(kClientDataReport).back())}), std::vector<int>{1});
        }
    }
    // The rows sent nothing more than counted.
    stats = std::make_unique<StatsManager>();
    host.host().platform()->setRunMode(0x1);
    makeReady();
    // One more report acts as a marker. A surplus report from the rows would have been sent before
    // it, so once the marker has arrived the total shows whether there was one.
    stats->recordJson(record("c", "marker", 0, 2));
    host.host().platform()->setConnectionState(3);
    stats->sendStats();
    ASSERT_TRUE(peer.waitForCommand(kClientDataReport, reports + 1));
    EXPECT_EQ(peer.packetsOf(kClientDataReport).size(), reports + 1);
}

// Answers to 501 are not waited for: the recorder's and the heartbeat's are both unmatched.
TEST_F(StatsTest, RepliesToReportsAreUnmatchedAndNothingWaitsForThem) {
    connect();
    // The peer now answers each report, so replies do come back that no request is waiting for.
    peer.replyTo(kClientDataReport, ZefTest::LoopbackPeer::Reply{});
    host.host().platform()->setConnectionState(3);
    // Ownership moves from the fixture to a shared pointer, which the registration below also
    // holds. TearDown then finds nothing to delete.
    std::shared_ptr<ZefCore::IStatsManager> shared(stats.release());
    // Makes the recorder available under its key, so that the heartbeat's report can draw on the
    // same records. The release function is empty because the captured shared pointer owns the
    // object.
    auto key = Framework::GetObjBase()->registerClass(
        Keys::kStatsManager, [shared]() -> void* { return shared.get(); }, [](void*) {});
    makeReady();

    shared->recordJson(record("c", "a", 0, 1));
    static_cast<StatsManager&>(*shared).sendStats();
    shared->recordJson(record("c", "a", 0, 2));
    // The second record is left for the heartbeat task, which collects and sends it. Together with
    // the direct send this makes two reports.
    EXPECT_TRUE(createHeartbeatAutoTask("heartbeat", 60, false)->run(1));
    ASSERT_TRUE(peer.waitForCommand(kClientDataReport, 2));
    const auto unmatchedReports = [&] {
        size_t count = 0;
        for (const auto& line : log.lines()) {
            // rfind with position 0 looks at the very start of the line only, so it works as a
            // "starts with" test.
            if (line.message.rfind("unmatched_reply|", 0) == 0 && line.message.find("cmd=501") != std::string::npos) {
                ++count;
            }
        }
        return count;
    };
    // Replies arrive in the background, so the test waits for at least two and only then checks
    // that there are exactly two.
    ASSERT_TRUE(eventually([&] { return unmatchedReports() >= 2; }));
    EXPECT_EQ(unmatchedReports(), 2u);
    EXPECT_TRUE(log.contains("stats_sent|num=1"));
    EXPECT_FALSE(log.contains("request_timeout"));
    // Ends the registration here, while the host it was made under is still running.
    key.reset();
}

// The hooks send on the thread that calls them.
TEST_F(StatsTest, RunModeAndApplicationStateChangesSend) {
    connect();
    auto platform = host.host().platform();
    platform->setConnectionState(3);
    makeReady();
    struct Step {
        const char* label;
        std::function<void()> change;
        bool sends;
    };
    // The steps form a chain: each starts from the application state the one before left, so
    // reordering them changes what is tested. Running, for instance, sends when reached from
    // starting but not when reached from signing in.
    const Step steps[] = {
        {"starting to signing in", [&] { platform->setAppState(Zef::kAppStateSigningIn); }, true},
        {"signing in to running", [&] { platform->setAppState(Zef::kAppStateRunning); }, false},
        {"running to exiting", [&] { platform->setAppState(Zef::kAppStateExiting); }, true},
        {"exiting to starting", [&] { platform->setAppState(Zef::kAppStateStarting); }, false},
        {"starting to running", [&] { platform->setAppState(Zef::kAppStateRunning); }, true},
        {"run mode away", [&] { platform->setRunMode(0x2); }, false},
    };
    size_t reports = 0;
    int value = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.label);
        // One new record for each step, so a step that sends must log exactly one text.
        stats->recordJson(record("c", "a", 0, ++value));
        log.clear();
        step.change();
        // Checked straight after the change with no waiting, which holds only because the send
        // happens inside the call.
        EXPECT_EQ(log.count("stats_sent|num=1"), step.sends ? 1u : 0u);
        if (step.sends) {
            ASSERT_TRUE(peer.waitForCommand(kClientDataReport, ++reports));
        } else {
            collect();  // the record goes, unsent, before the next step
        }
    }

    // Disconnected: no longer ready; back from it, a send is tried, and waits for the key.
    platform->setRunMode(0x4);
    EXPECT_TRUE(log.contains("runmode_disconnected"));
    EXPECT_FALSE(stats->isReady());
    // This record has to last through two refused sends below and reach the peer at the end.
    stats->recordJson(record("c", "a", 0, 50));
    log.clear();
    // Leaving mode 0x4 tries to send, but readiness was lost on entering it, so the try is refused
    // and the record stays held.
    platform->setRunMode(0x1);
    EXPECT_TRUE(log.contains("connection_not_ready"));
    makeReady();
    // Readiness had just been restored; entering 0x4 takes it away again, so coming back is
    // refused a second time. The log was cleared before the first return, hence the count of 2.
    platform->setRunMode(0x4);
    platform->setRunMode(0x1);
    EXPECT_EQ(log.count("connection_not_ready"), 2u);
    makeReady();
    stats->sendStats();
    ASSERT_TRUE(peer.waitForCommand(kClientDataReport, ++reports));
    EXPECT_EQ(ints({reportText(peer.packetsOf(kClientDataReport).back())}), std::vector<int>{50});
}

// Eight threads record while a collector like the heartbeat collects (and hands some texts back)
// and a store runs now and then: every record comes out exactly once.
TEST_F(StatsTest, EachRecordComesOutOnceUnderConcurrentUse) {
    makeReady();
    constexpr int kThreads = 8;
    // 8 times 300 makes 2400 records, well below the limit of 10,000, so none is dropped for lack
    // of room and each one can be demanded back.
    constexpr int kPerThread = 300;
    std::atomic<bool> recording{true};
    std::mutex outMutex;
    std::vector<std::string> out;

    std::thread collector([&] {
        int round = 0;
        while (recording.load()) {
            std::vector<std::string> texts;
            // False means there was nothing to take at that moment. The collector gives way to the
            // recording threads and tries again.
            if (!stats->collectStats(texts)) {
                std::this_thread::yield();
                continue;
            }
            for (const std::string& text : texts) {
                // The counter runs on across collections, so every third text is handed back
                // whatever its place in the list. It is not added to out; it has to come out again
                // later.
                if (++round % 3 == 0) {
                    stats->restoreUnsentStats(text);
                } else {
                    std::lock_guard<std::mutex> lock(outMutex);
                    out.push_back(text);
                }
            }
        }
    });
    std::thread storer([&] {
        while (recording.load()) {
            // Moves unsent records into the configuration store while others are being added and
            // collected, so a record may be in memory or in the store when a collection comes by.
            stats->storeUnsentStatsToDB();
            std::this_thread::yield();
        }
    });
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // Each number occurs once over all threads: thread 2 at step 5 gives 605, and the
                // whole span is 0 to 2399.
                const int id = t * kPerThread + i;
                // Even steps use a typed call, which finishes on the logic thread; odd steps add
                // unsent records, the kind the storing thread writes away.
                if (i % 2 == 0) {
                    stats->recordInt("c", "a", 0, id);
                } else {
                    stats->recordUnsentJson(record("u", "a", 0, id));
                }
            }
        });
    }
    for (auto& thread : threads) thread.join();
    // The threads have ended, but their typed records may still be waiting on the logic thread.
    // They must have landed before the last collection below.
    ASSERT_TRUE(ZefTest::drainLogicThread());
    recording.store(false);
    collector.join();
    storer.join();

    std::vector<std::string> rest;
    // With the collector and the storing thread joined, nothing changes any more. This picks up
    // what is still pending, handed back or stored.
    if (stats->collectStats(rest)) out.insert(out.end(), rest.begin(), rest.end());
    EXPECT_EQ(stored(), "");
    std::map<int, int> seen;
    for (int id : ints(out)) ++seen[id];
    // The size shows that no record was lost, the counts that none came out twice.
    ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kPerThread));
    for (const auto& entry : seen) EXPECT_EQ(entry.second, 1) << entry.first;
}

// --- Without a host: one service missing at a time -------------------------------------------

// Refuses writes of the unsent store while `refuse` is set; passes everything else on.
class RefusingConfig : public Config::IZefConfig {
public:
    explicit RefusingConfig(std::shared_ptr<Config::IZefConfig> inner) : inner_(std::move(inner)) {}
    std::atomic<bool> refuse{false};

    void setRegion(const std::string& region) override { inner_->setRegion(region); }
    uint32_t getServerTime() const override { return inner_->getServerTime(); }
    uint32_t getAppId() const override { return inner_->getAppId(); }
    std::string getDataFile(uint32_t id) const override { return inner_->getDataFile(id); }
    bool getBool(uint32_t id, bool& out) const override { return inner_->getBool(id, out); }
    bool getInt(uint32_t id, int32_t& out) const override { return inner_->getInt(id, out); }
    bool getUInt(uint32_t id, uint32_t& out) const override { return inner_->getUInt(id, out); }
    bool getUInt64(uint32_t id, uint64_t& out) const override { return inner_->getUInt64(id, out); }
    bool getString(uint32_t id, std::string& out) const override { return inner_->getString(id, out); }
    bool getIntList(uint32_t id, std::vector<int32_t>& out) const override { return inner_->getIntList(id, out); }
    bool setBool(uint32_t id, bool value) override { return inner_->setBool(id, value); }
    bool setInt(uint32_t id, int32_t value) override { return inner_->setInt(id, value); }
    bool setUInt(uint32_t id, uint32_t value) override { return inner_->setUInt(id, value); }
    bool setUInt64(uint32_t id, uint64_t value) override { return inner_->setUInt64(id, value); }
    bool setString(uint32_t id, const std::string& value) override {
        // Returns false without reaching the inner store, so the value already there stays as it
        // was.
        if (id == Config::Ids::kUnsentStats && refuse.load()) return false;
        return inner_->setString(id, value);
    }
    bool decodeDataFile(const std::string& data, std::string& text) const override {
        return inner_->decodeDataFile(data, text);
    }
    bool setIntList(uint32_t id, const std::vector<int32_t>& value) override { return inner_->setIntList(id, value); }
    bool setDataFile(uint32_t id, const std::string& bytes) override { return inner_->setDataFile(id, bytes); }

private:
    std::shared_ptr<Config::IZefConfig> inner_;
};

// Runs the recorder without a host, so each test decides which services exist by registering them.
class StatsServiceTest : public ::testing::Test {
protected:
    StatsServiceTest() {
        // Service lookups are pointed at a fresh temporary folder, and a hook that does nothing
        // takes the load failures. Both settings live on the object from GetObjBase(), not in the
        // fixture, so the destructor has to undo them.
        Framework::GetObjBase()->setModuleFolder(modules_.path());
        Framework::GetObjBase()->setLoadFailureHook([](const std::wstring&, const std::wstring&) {});
    }
    ~StatsServiceTest() override {
        Framework::GetObjBase()->setLoadFailureHook(nullptr);
        Framework::GetObjBase()->setModuleFolder("");
    }
    // Registers a service for as long as the returned handle is kept, so callers hold it in a
    // local variable. The pointer passes through void*, so it must be of the interface type the
    // reader casts back to; naming Interface in the call sees to that even when a derived object
    // is passed. The shared pointer in the lambda keeps the service alive, which leaves the
    // release function nothing to do.
    template <class Interface>
    static std::shared_ptr<void> provide(const wchar_t* key, std::shared_ptr<Interface> service) {
        return Framework::GetObjBase()->registerClass(
            key, [service]() -> void* { return service.get(); }, [](void*) {});
    }
    // Reads the inner store directly, past the wrapper, so it shows what was really written.
    std::string stored() {
        std::string text;
        inner->getString(Config::Ids::kUnsentStats, text);
        return text;
    }

    ZefTest::TempDir modules_;
    ZefTest::TempDir dir_;
    NamedSignalHolder named_ = createNamedSignals();
    // Opened in dir_, which is declared above so that the folder exists first. The wrapper below
    // is given this same store.
    std::shared_ptr<Config::IZefConfig> inner = Config::ZefConfig::open(dir_.path() + "/config.db", nullptr);
    std::shared_ptr<RefusingConfig> config = std::make_shared<RefusingConfig>(inner);
    ZefTest::LogCapture log;
};

TEST_F(StatsServiceTest, AFailedStoreKeepsBothSetsAndTheNextOneWritesThemOnce) {
    ASSERT_TRUE(inner);
    auto handle = provide<Config::IZefConfig>(Keys::kConfig, config);
    StatsManager stats;
    stats.recordUnsentJson(record("u", "a", 0, 1));
    ASSERT_TRUE(stats.storeUnsentStatsToDB());
    const std::string before = stored();

    stats.recordUnsentJson(record("u", "a", 0, 2));
    config->refuse = true;
    EXPECT_FALSE(stats.storeUnsentStatsToDB());
    // Two records were to be written, the held 2 and the stored 1, and the write failed. Both stay
    // where they were.
    EXPECT_TRUE(log.contains("store_unsent_stats|count=2, res=0"));
    EXPECT_EQ(stored(), before);

    // The collection cannot clear the store either: the stored records stay there.
    makeReady();
    std::vector<std::string> texts;
    EXPECT_TRUE(stats.collectStats(texts));
    // Only the held record is handed out. Record 1 could not be cleared from the store, so handing
    // it out as well would bring it a second time later.
    EXPECT_EQ(ints(texts), std::vector<int>{2});
    EXPECT_TRUE(log.contains("clear_unsent_stats_failed|count=1"));
    EXPECT_EQ(stored(), before);

    stats.recordUnsentJson(record("u", "a", 0, 3));
    EXPECT_FALSE(stats.storeUnsentStatsToDB());
    config->refuse = false;
    EXPECT_TRUE(stats.storeUnsentStatsToDB());
    // Record 2 is gone because the collection handed it out. Record 3 appears once in spite of the
    // failed try, ahead of the 1 that stayed in the store.
    EXPECT_EQ(ints({stored()}), (std::vector<int>{3, 1}));
}

TEST_F(StatsServiceTest, MissingServices) {
    StatsManager stats;
    makeReady();
    // No configuration store: the records stay here.
    stats.recordUnsentJson(record("u", "a", 0, 1));
    EXPECT_FALSE(stats.storeUnsentStatsToDB());
    EXPECT_TRUE(log.contains("Failed to get config"));
    std::vector<std::string> texts;
    // The failed store left the record in memory, and a collection works without a configuration
    // store.
    EXPECT_TRUE(stats.collectStats(texts));
    EXPECT_EQ(ints(texts), std::vector<int>{1});

    // No platform: not online, also when quitting.
    stats.recordJson(record("c", "a", 0, 2));
    stats.sendStats();
    emitNamedSignal<NamedSignals::AboutToQuit>();
    // One line comes from sendStats and one from the quit signal. Quitting lifts the demand for an
    // online state only when there is a platform to ask.
    EXPECT_EQ(log.count("send_stats_failed|err=not_online_or_silient"), 2u);

    // A platform but no network manager.
    auto platform = std::make_shared<Framework::ZefPlatform>();
    // State 3 passes the online check, so the send gets as far as looking for the network manager.
    platform->setConnectionState(3);
    auto handle = provide<Framework::IZefPlatform>(Keys::kPlatform, platform);
    stats.sendStats();
    EXPECT_EQ(log.count("send_stats_failed|err=invalid_netmgr"), 1u);
    EXPECT_TRUE(stats.collectStats(texts));
    // Record 2 is still held after three failed sends: a send that cannot start does not use up
    // records.
    EXPECT_EQ(ints(texts), std::vector<int>{2});
}

}  // namespace
