/*
 * Checks how module switch rules become allow or block answers and how long those answers last. A
 * test writes a rule file into the test host's config store, then builds a manager, which reads
 * the rules at construction and again after a "FileDownloaded" signal carrying 117. That reload
 * runs on the logic thread, so tests drain the thread before they look for its effect. Answers are
 * shared between managers and outlive a reload, so seeing new rules takes a name that has no kept
 * answer yet. Conditions read language and region from the store when a question is asked.
 */
#include "Manager/account/ModuleSwitchManager.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/basekit/TaskPool.h"
#include "host/cipherkit/CryptUtil.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "host/framework/SignalManager2.h"
#include "runtime/ThreadNames.h"
#include "tests/support/LogCapture.h"
#include "tests/support/TaskSync.h"
#include "tests/support/TestHost.h"

// The decision cache lives for the whole process, so every case asks about module names of its
// own.

namespace {

using ZefCore::ModuleSwitchManager;
using ZefCore::ModuleSwitchRule;

// readlink adds no terminating zero, so the string is built from the returned length. On failure
// the path stays empty, rfind gives npos, npos + 1 wraps to 0 and the result is an empty string. A
// path such as "/a/b/tests" gives "tests".
std::string ownExecutableName() {
    char buffer[4096];
    const ssize_t length = ::readlink("/proc/self/exe", buffer, sizeof(buffer));
    const std::string path = length > 0 ? std::string(buffer, static_cast<size_t>(length)) : std::string();
    return path.substr(path.rfind('/') + 1);
}

// A rule file: one module element per entry of `modules`, each already written out.
std::string ruleFile(const std::vector<std::string>& modules) {
    std::string text = "<datafile>";
    for (const std::string& m : modules) text += m;
    return text + "</datafile>";
}

using FileDownloadedSig = void(unsigned int, unsigned int);

// The signal member is created with the fixture, before a test body builds its first manager.
// Members are destroyed in reverse order, so the signal and the config pointer are released before
// host_ goes away.
class ModuleSwitchTest : public ::testing::Test {
protected:
    // The key has to be set before storeRules can encipher. Language "en", real region "MY" and
    // selected region "DE" are the baseline the rule tables are written against; a case that
    // changes one for a single question puts it back before the next.
    void SetUp() override {
        ASSERT_TRUE(CryptUtil::setDataFileKey("0123456789abcdef"));
        config_ = host_.config();
        ASSERT_TRUE(config_);
        ASSERT_TRUE(config_->setString(Config::Ids::kLanguage, "en"));
        ASSERT_TRUE(config_->setString(Config::Ids::kRealRegion, "MY"));
        ASSERT_TRUE(config_->setString(Config::Ids::kSelectedRegion, "DE"));
    }
    // The key is set through static calls and not held by the fixture, so it has to be cleared
    // explicitly after each case.
    void TearDown() override { CryptUtil::clearDataFileKey(); }

    // With encipher false the text is stored as plain XML, otherwise bytes is overwritten with the
    // enciphered form. A failed ASSERT here returns from this helper and not from the calling
    // test, which then runs on with the previous file.
    void storeRules(const std::string& text, bool encipher = true) {
        std::string bytes = text;
        if (encipher) {
            ASSERT_TRUE(CryptUtil::TEACompressAndEncrypt(text, bytes));
        }
        ASSERT_TRUE(config_->setDataFile(Config::Ids::kModuleSwitchRulesFile, bytes));
    }
    static void emitFileDownloaded(unsigned int fileId) {
        SingletonT<Framework::SignalManager2>::getInstance()->emitSignal<FileDownloadedSig>("FileDownloaded", fileId,
                                                                                           0u);
    }
    // Emits "FileDownloaded" from a thread other than the test's and the logic thread.
    static void emitFromAnotherThread(unsigned int fileId) {
        // The join means the emit call has returned before the caller continues, so a drain that
        // follows comes after whatever the signal queued.
        std::thread([fileId] { emitFileDownloaded(fileId); }).join();
    }

    ZefTest::TestHost host_;
    std::shared_ptr<Config::IZefConfig> config_;
    // The signal comes from another module; the test stands in for it.
    std::shared_ptr<nsNamedSigslot::Signal<FileDownloadedSig>> fileDownloaded_ =
        SingletonT<Framework::SignalManager2>::getInstance()->createSignal<FileDownloadedSig>("FileDownloaded");
};

// Rules are loaded once, then each module name is asked a single time, because a second question
// would get the kept answer whatever the store holds by then. That is why the language rule
// appears under two names.
TEST_F(ModuleSwitchTest, DecisionTable) {
    const std::string self = ownExecutableName();
    storeRules(ruleFile({
        // Default block, allowed in one language.
        "<module name='t_lang_en' default_action='block'><rule action='allow'><condition id='curr_lang' value='en,de'/></rule></module>",
        "<module name='t_lang_fr' default_action='block'><rule action='allow'><condition id='curr_lang' value='en,de'/></rule></module>",
        // The first matching rule wins.
        "<module name='t_first_wins' default_action=''>"
        "<rule action='allow'><condition id='curr_lang' value='ja'/></rule>"
        "<rule action='block'><condition id='real_region' value='MY'/></rule>"
        "<rule action='allow'><condition id='real_region' value='MY'/></rule></module>",
        // Conditions combine with OR.
        "<module name='t_or'><rule action='block'><condition id='curr_lang' value='zz'/>"
        "<condition id='select_region' value='DE'/></rule></module>",
        // A list of regions holds for each, not for an empty region.
        "<module name='t_region_list'><rule action='block'><condition id='real_region' value='SG,MY'/></rule></module>",
        "<module name='t_region_empty'><rule action='block'><condition id='real_region' value='SG,MY'/></rule></module>",
        // An unknown id never holds, the next condition is still tested.
        "<module name='t_unknown_id'><rule action='block'><condition id='weather' value='en'/></rule></module>",
        "<module name='t_unknown_then_known'><rule action='block'><condition id='weather' value='en'/>"
        "<condition id='curr_lang' value='en'/></rule></module>",
        // Only "block" blocks.
        "<module name='t_capital_block' default_action='Block'/>",
        "<module name='t_rule_capital_block' default_action='block'><rule action='Block'>"
        "<condition id='curr_lang' value='en'/></rule></module>",
        "<module name='t_default_block' default_action='block'/>",
        // A rule without conditions never matches.
        "<module name='t_no_conditions' default_action='block'><rule action='allow'/></module>",
        // The running process test.
        "<module name='t_process'><rule action='block'><condition id='process_running' value='" + self + "'/></rule></module>",
        "<module name='t_process_absent'><rule action='block'><condition id='process_running' value='zef_not_running_anywhere'/></rule></module>",
        // A later module element of the same name replaces the earlier one.
        "<module name='t_replaced' default_action='block'/><module name='t_replaced' default_action='allow'/>",
    }));
    ModuleSwitchManager manager;

    // With "en" stored, the condition 'en,de' holds and the allow rule overrides the blocking
    // default. With "fr" no rule matches and the default decides. The language changes after the
    // manager was built, so conditions are tested at the question and not at load time.
    EXPECT_TRUE(manager.isModuleEnabled("t_lang_en"));
    ASSERT_TRUE(config_->setString(Config::Ids::kLanguage, "fr"));
    EXPECT_FALSE(manager.isModuleEnabled("t_lang_fr"));
    ASSERT_TRUE(config_->setString(Config::Ids::kLanguage, "en"));

    // The "ja" rule fails for "en", the second rule matches "MY" and blocks, and the third, which
    // would allow "MY" too, is not reached.
    EXPECT_FALSE(manager.isModuleEnabled("t_first_wins"));
    EXPECT_FALSE(manager.isModuleEnabled("t_or"));
    EXPECT_FALSE(manager.isModuleEnabled("t_region_list"));
    // The empty region has to be in the store before t_region_empty is asked, and "MY" has to
    // return afterwards for the questions below.
    ASSERT_TRUE(config_->setString(Config::Ids::kRealRegion, ""));
    EXPECT_TRUE(manager.isModuleEnabled("t_region_empty"));
    ASSERT_TRUE(config_->setString(Config::Ids::kRealRegion, "MY"));

    EXPECT_TRUE(manager.isModuleEnabled("t_unknown_id"));
    EXPECT_FALSE(manager.isModuleEnabled("t_unknown_then_known"));
    EXPECT_TRUE(manager.isModuleEnabled("t_capital_block"));
    // The rule matches "en", so its action replaces the blocking default; since 'Block' is not the
    // exact word "block", the module is allowed.
    EXPECT_TRUE(manager.isModuleEnabled("t_rule_capital_block"));
    EXPECT_FALSE(manager.isModuleEnabled("t_default_block"));
    EXPECT_FALSE(manager.isModuleEnabled("t_no_conditions"));
    EXPECT_FALSE(manager.isModuleEnabled("t_process"));
    EXPECT_TRUE(manager.isModuleEnabled("t_process_absent"));
    EXPECT_TRUE(manager.isModuleEnabled("t_replaced"));
    // A name with no module element is allowed.
    EXPECT_TRUE(manager.isModuleEnabled("t_not_in_the_file"));
}

// Calls the condition tests directly, so no kept answer is involved. The stored text is searched
// for inside the condition value as a plain substring: "DE" is found in "DEU", while "MY" is not
// found in "SG;my" because case counts. An empty stored text counts as no match, although an empty
// string occurs in any string.
TEST_F(ModuleSwitchTest, RegionAndLanguageTestsReadTheStore) {
    struct Case {
        uint32_t id;
        const char* stored;  // nullptr: nothing stored
        const char* value;
        bool holds;
    };
    const std::vector<Case> cases = {
        {Config::Ids::kRealRegion, "MY", "SG,MY", true},   {Config::Ids::kRealRegion, "MY", "SG;my", false},
        {Config::Ids::kRealRegion, "", "SG,MY", false},    {Config::Ids::kRealRegion, nullptr, "SG,MY", false},
        {Config::Ids::kSelectedRegion, "DE", "DEU", true}, {Config::Ids::kSelectedRegion, "DE", "", false},
        {Config::Ids::kLanguage, "en", "en", true},        {Config::Ids::kLanguage, "en", "fr", false},
    };
    for (const Case& c : cases) {
        if (c.stored) {
            ASSERT_TRUE(config_->setString(c.id, c.stored));
        } else {
            ASSERT_TRUE(config_->setInt(c.id, 1));  // a value of another type reads as absent
        }
        // Language is the fallback branch, so a row with a new id needs its own branch here or it
        // would be tested as a language.
        const bool holds = c.id == Config::Ids::kRealRegion       ? ModuleSwitchRule::testRealRegion(c.value)
                           : c.id == Config::Ids::kSelectedRegion ? ModuleSwitchRule::testSelectRegion(c.value)
                                                                  : ModuleSwitchRule::testCurrLang(c.value);
        // The null check is needed because streaming a null char pointer is undefined.
        EXPECT_EQ(holds, c.holds) << c.id << " " << (c.stored ? c.stored : "(none)") << " in " << c.value;
    }
}

// Each manager below is built after its file is stored. The names are answered as allowed while
// the rule set is empty, and the last manager shows that those answers were not kept.
TEST_F(ModuleSwitchTest, NothingIsCachedWhileNoRulesAreLoaded) {
    // No file at all, then a file without modules, then one that does not load.
    ModuleSwitchManager none;
    EXPECT_TRUE(none.isModuleEnabled("c_none"));
    storeRules("<datafile/>");
    ModuleSwitchManager empty;
    EXPECT_TRUE(empty.isModuleEnabled("c_none"));
    EXPECT_TRUE(empty.isModuleEnabled("c_empty"));
    storeRules("<datafile><module name='c_none' default_action='block'/><module name='c_empty' default_action='block'/>"
               "<module name='c_bad' default_action='block'/>");  // unterminated
    ModuleSwitchManager bad;
    EXPECT_TRUE(bad.isModuleEnabled("c_bad"));

    storeRules(ruleFile({"<module name='c_none' default_action='block'/>",
                         "<module name='c_empty' default_action='block'/>",
                         "<module name='c_bad' default_action='block'/>"}));
    // All three names were answered true above. Had one of those answers been kept, it would hide
    // the block action that is now loaded.
    ModuleSwitchManager loaded;
    EXPECT_FALSE(loaded.isModuleEnabled("c_none"));
    EXPECT_FALSE(loaded.isModuleEnabled("c_empty"));
    EXPECT_FALSE(loaded.isModuleEnabled("c_bad"));
}

TEST_F(ModuleSwitchTest, AnAnswerIsKeptForTheProcess) {
    // Stored as plain text, which the manager reads as well as the enciphered form.
    storeRules(ruleFile({"<module name='k_blocked' default_action='block'/>", "<module name='k_other'/>"}), false);
    {
        ModuleSwitchManager first;
        EXPECT_FALSE(first.isModuleEnabled("k_blocked"));
        EXPECT_TRUE(first.isModuleEnabled("k_absent"));  // no entry: allowed, and kept
    }
    // The new file reverses both answers given by the first manager, so a fresh evaluation would
    // be visible in either check below.
    storeRules(ruleFile({"<module name='k_blocked' default_action='allow'/>",
                         "<module name='k_absent' default_action='block'/>"}));
    ModuleSwitchManager second;
    EXPECT_FALSE(second.isModuleEnabled("k_blocked"));
    EXPECT_TRUE(second.isModuleEnabled("k_absent"));
    // A changed condition input does not reopen a kept answer either.
    ASSERT_TRUE(config_->setString(Config::Ids::kLanguage, "fr"));
    EXPECT_FALSE(second.isModuleEnabled("k_blocked"));
}

TEST_F(ModuleSwitchTest, FileDownloadedReloadsTheRulesOnTheLogicThread) {
    // The manager starts with a non-empty set that names none of the modules asked about, so they
    // are allowed until a reload brings in the second file.
    storeRules(ruleFile({"<module name='d_other'/>"}));
    ModuleSwitchManager manager;
    storeRules(ruleFile({"<module name='d_probe' default_action='block'/>",
                         "<module name='d_after_117' default_action='block'/>",
                         "<module name='d_after_118' default_action='block'/>"}));

    // Another file's arrival changes nothing.
    emitFromAnotherThread(118);
    // Draining before the question gives a reload wrongly started by 118 time to finish, so it
    // would show up as a blocked module.
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_TRUE(manager.isModuleEnabled("d_after_118"));

    // The rule file's arrival is handled on the logic thread: held there, nothing changes yet.
    {
        ZefTest::ThreadBlocker blocker(ZefTaskManager::TaskPool::getInstance(), ZEF_THREADNAME_COMMON_LOGIC);
        // The signal must not be sent before the blocker really occupies the logic thread, or the
        // reload could run ahead of the next question.
        ASSERT_TRUE(blocker.waitStarted());
        emitFromAnotherThread(117);
        // Answered from the old rules while the reload waits, and kept from then on.
        EXPECT_TRUE(manager.isModuleEnabled("d_probe"));
        // The drain below needs the logic thread, so it has to be freed first.
        blocker.release();
    }
    ASSERT_TRUE(ZefTest::drainLogicThread());
    // First question for this name, so it is evaluated against the reloaded rules.
    EXPECT_FALSE(manager.isModuleEnabled("d_after_117"));
    // Answers given before the reload stay.
    EXPECT_TRUE(manager.isModuleEnabled("d_probe"));
    EXPECT_TRUE(manager.isModuleEnabled("d_after_118"));
}

// The stored file does not change, so each reload yields the same rules and the two named modules
// must keep their answers throughout. Threads 1 and 3 ask one manager, 0 and 2 the other, while
// both share the kept answers.
TEST_F(ModuleSwitchTest, AsksFromManyThreadsWhileTheRulesAreReloaded) {
    storeRules(ruleFile({"<module name='s_blocked' default_action='block'/>", "<module name='s_allowed'/>"}));
    ModuleSwitchManager manager;
    ModuleSwitchManager second;
    std::vector<std::thread> threads;
    // Each thread writes its own element and the size is fixed before they start, so the counters
    // need no lock.
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            ModuleSwitchManager& asked = t % 2 ? manager : second;
            for (int i = 0; i < 200; ++i) {
                if (asked.isModuleEnabled("s_blocked")) ++wrong[t];
                if (!asked.isModuleEnabled("s_allowed")) ++wrong[t];
                // A fresh name per round, such as "s_thread_2_17", finds no kept answer and adds
                // one, so the shared store grows while other threads read it. The result does not
                // matter.
                asked.isModuleEnabled("s_thread_" + std::to_string(t) + "_" + std::to_string(i));
            }
        });
    }
    for (int i = 0; i < 20; ++i) emitFileDownloaded(117);
    for (std::thread& t : threads) t.join();
    // Reloads may still be queued after the threads end; they are finished while both managers
    // exist.
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

// The first file loads, so the manager begins with a non-empty set. If the failed reload had left
// that set in place, "r_other_later" would be kept as allowed and the last check would fail.
TEST_F(ModuleSwitchTest, AReloadThatDoesNotLoadLeavesNoRules) {
    storeRules(ruleFile({"<module name='r_other'/>"}));
    ModuleSwitchManager manager;
    storeRules("<datafile><module name='r_blocked' default_action='block'/>");  // unterminated
    emitFileDownloaded(117);  // on the test's thread: moved to the logic thread
    ASSERT_TRUE(ZefTest::drainLogicThread());
    EXPECT_TRUE(manager.isModuleEnabled("r_blocked"));
    EXPECT_TRUE(manager.isModuleEnabled("r_other_later"));
    storeRules(ruleFile({"<module name='r_other_later' default_action='block'/>"}));
    emitFileDownloaded(117);
    ASSERT_TRUE(ZefTest::drainLogicThread());
    // Asked while the rule set was empty, so not kept.
    EXPECT_FALSE(manager.isModuleEnabled("r_other_later"));
}

// Holding the logic thread keeps the first reload queued until the manager is destroyed. The reset
// returns while that thread is still held, so destruction does not wait for the reload. There is
// no answer to compare: the case passes if the queued task runs without touching the destroyed
// object.
TEST_F(ModuleSwitchTest, AManagerGoneBeforeItsReloadRunsIsNotReached) {
    storeRules(ruleFile({"<module name='g_other'/>"}));
    ZefTest::ThreadBlocker blocker(ZefTaskManager::TaskPool::getInstance(), ZEF_THREADNAME_COMMON_LOGIC);
    ASSERT_TRUE(blocker.waitStarted());
    auto manager = std::make_unique<ModuleSwitchManager>();
    emitFromAnotherThread(117);
    manager.reset();
    // Its connection went with it.
    emitFromAnotherThread(117);
    blocker.release();
    ASSERT_TRUE(ZefTest::drainLogicThread());
}

// Uses no fixture, so there is no config store. The capture must exist before the manager, whose
// constructor already logs. The two messages come from loading the rules and from testCurrLang;
// the question about "n_any" adds none.
TEST(ModuleSwitchWithoutHost, LogsTheMissingStoreAndAllowsEverything) {
    ZefTest::LogCapture log;
    ModuleSwitchManager manager;
    EXPECT_TRUE(manager.isModuleEnabled("n_any"));
    EXPECT_TRUE(log.contains("ZefCore::ModuleSwitchManager::loadModuleSwitchResource@"));
    EXPECT_FALSE(ModuleSwitchRule::testCurrLang("en"));
    EXPECT_TRUE(log.contains("ZefCore::ModuleSwitchRule::testCurrLang@"));
    EXPECT_EQ(log.count("Failed to get config"), 2u);
}

}  // namespace
