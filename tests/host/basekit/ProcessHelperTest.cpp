/*
 * Looks up live processes by name through ProcessHelper and checks what counts as a match. Names
 * carry the test's own pid so that parallel runs don't find each other's sleepers. A test that
 * expects a match first waits for its sleeper to run, since a lookup made too early could miss it.
 */
#include "host/basekit/ProcessHelper.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include "host/basekit/StringUtil.h"
#include "tests/support/NamedSleeper.h"
#include "tests/support/TempDir.h"

namespace {

using ZefTest::NamedSleeper;

bool running(const std::string& name) {
    return ProcessHelper::checkProcessRunning(ZefUtils::Utf8ToWide(name).c_str());
}

TEST(ProcessHelper, FindsAProcessByItsNameOnly) {
    ZefTest::TempDir dir;
    // At most six digits follow the prefix, so the name has at most 11 characters and fits the 15
    // that Linux keeps in comm.
    const std::string name = "zefpc" + std::to_string(::getpid() % 1000000);
    // Asked before the sleeper starts, so a later match can only come from it.
    EXPECT_FALSE(running(name));
    NamedSleeper sleeper(dir, name);
    ASSERT_TRUE(sleeper.waitRunning());

    EXPECT_TRUE(running(name));
    EXPECT_TRUE(running(name + ".EXE"));
    EXPECT_TRUE(running(name + ".exe"));
    EXPECT_FALSE(running(name.substr(0, name.size() - 1)));
    EXPECT_FALSE(running(name + "x"));
    EXPECT_FALSE(running(dir.file(name)));  // a path is no name
    for (const char* pattern : {"", ".exe", ".EXE", "*", "zefpc*", "zefpc.*", "?"}) {
        EXPECT_FALSE(running(pattern)) << pattern;
    }
    EXPECT_FALSE(ProcessHelper::checkProcessRunning(nullptr));
}

TEST(ProcessHelper, ANameLongerThanCommIsFoundByItsExecutable) {
    ZefTest::TempDir dir;
    // The prefix alone has 24 characters, so comm holds a cut-off name and can't match in full.
    const std::string name = "zef_process_helper_long_" + std::to_string(::getpid() % 1000000);
    NamedSleeper sleeper(dir, name);
    ASSERT_TRUE(sleeper.waitRunning());
    EXPECT_TRUE(running(name));
    EXPECT_TRUE(running(name + ".Exe"));
}

TEST(ProcessHelper, NamesAreNeverGivenToAShell) {
    ZefTest::TempDir dir;
    const std::string marker = dir.file("marker");
    EXPECT_FALSE(running("x; touch " + marker));
    // The marker path above contains slashes, which could rule a name out by themselves; these
    // names have none, so only the shell characters are tested.
    EXPECT_FALSE(running("x; touch zef_process_helper_marker"));
    EXPECT_FALSE(running("$(touch zef_process_helper_marker)"));
    EXPECT_NE(::access(marker.c_str(), F_OK), 0);
    EXPECT_NE(::access("zef_process_helper_marker", F_OK), 0);
}

TEST(ProcessHelper, GetProcessIdsCollectsEveryProcessOfTheNameAndKeepsWhatWasThere) {
    ZefTest::TempDir dir;
    const std::string name = "zefpi" + std::to_string(::getpid() % 1000000);
    NamedSleeper first(dir, name);
    // A near miss that runs alongside: its pid must stay out of the result.
    NamedSleeper other(dir, name + "b");
    ASSERT_TRUE(first.waitRunning());
    ASSERT_TRUE(other.waitRunning());
    ZefTest::TempDir dir2;
    NamedSleeper second(dir2, name);
    ASSERT_TRUE(second.waitRunning());

    // The seeded 1 shows that found ids are added to the set without clearing it.
    std::set<unsigned long> ids{1ul};
    EXPECT_TRUE(ProcessHelper::getProcessIds(ZefUtils::Utf8ToWide(name + ".exe").c_str(), ids));
    EXPECT_EQ(ids, (std::set<unsigned long>{1ul, static_cast<unsigned long>(first.pid()),
                                            static_cast<unsigned long>(second.pid())}));

    // Names that can never match leave the set as it was, whatever runs.
    for (const std::string& bad : {std::string(), std::string(".exe"), std::string("*"), dir.file(name), name + "*"}) {
        std::set<unsigned long> none{7ul};
        ProcessHelper::getProcessIds(ZefUtils::Utf8ToWide(bad).c_str(), none);
        EXPECT_EQ(none, std::set<unsigned long>{7ul}) << bad;
    }
    std::set<unsigned long> none;
    EXPECT_FALSE(ProcessHelper::getProcessIds(nullptr, none));
    EXPECT_TRUE(none.empty());
}

}  // namespace
