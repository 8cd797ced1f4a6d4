// Runs the zefhost program the way a user does and checks what it prints.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "host/filesystem/PathHelper.h"
#include "tests/support/TempDir.h"

namespace {

struct ProgramRun {
    int status = -1;
    std::string out;
    std::string err;
};

ProgramRun runZefhost(const std::string& args, const ZefTest::TempDir& scratch) {
    const std::string bin = fshelper::PathHelper::executableFolder().string();
    const std::string errFile = scratch.file("stderr.txt");
    // As on a machine without a sound server, whatever the tester's has; libpulse then writes
    // nothing into the tester's home either.
    const std::string command =
        "PULSE_SERVER=unix:/nonexistent/no-sound-server '" + bin + "/zefhost' " + args + " 2>'" + errFile + "'";
    ProgramRun run;
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) return run;
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0) run.out.append(buffer, n);
    const int status = ::pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    std::ifstream in(errFile);
    std::stringstream text;
    text << in.rdbuf();
    run.err = text.str();
    return run;
}

std::vector<std::string> sortedLines(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// Each log line without its time and thread ("2026-12-17 10:38:08.433 L3 [15086] ").
std::string withoutStamps(const std::string& text) {
    std::istringstream in(text);
    std::string out;
    for (std::string line; std::getline(in, line);) {
        const size_t thread = line.find("] ");
        out += (thread == std::string::npos ? line : line.substr(thread + 2)) + "\n";
    }
    return out;
}

TEST(Zefhost, EveryRunPrintsTheSameLinesWithTheModulesReportAndNoNoise) {
    ZefTest::TempDir data, scratch;
    const std::string bin = fshelper::PathHelper::executableFolder().string();
    const std::string args = "--data '" + data.path() + "' --module-dir '" + bin + "'";
    // The first start of a data folder has no region stored yet; the starts after it find the
    // folder as the one before left it, and those are compared.
    const ProgramRun setup = runZefhost(args, scratch);
    ASSERT_EQ(setup.status, 0) << setup.out << setup.err;
    const ProgramRun first = runZefhost(args, scratch);
    ASSERT_EQ(first.status, 0) << first.out << first.err;
    EXPECT_NE(first.out.find("log: collecting_hw_info"), std::string::npos) << first.out;
    EXPECT_NE(first.out.find("log: info|rg="), std::string::npos) << first.out;
    // No sound server answers: the report says so, and sounds are only logged.
    EXPECT_NE(first.out.find("sound player: none (sounds are logged; no sound server: "), std::string::npos)
        << first.out;
    // Without a server nobody signs in: the second stage, whose token request would wait for an
    // answer that cannot come, is skipped and said so.
    EXPECT_NE(first.out.find("stage: initAfterLogin skipped: nobody is signed in without --server"),
              std::string::npos)
        << first.out;
    // Without the region list the chosen region is reset: that level-3 line, and nothing else,
    // may reach stderr.
    const std::string firstErr = withoutStamps(first.err);
    std::istringstream lines(firstErr);
    for (std::string line; std::getline(lines, line);) {
        EXPECT_NE(line.find("select_region|rg="), std::string::npos) << line;
    }
    for (int i = 1; i < 10; ++i) {
        const ProgramRun again = runZefhost(args, scratch);
        EXPECT_EQ(again.status, 0) << i;
        // The module's lines come from several threads, so their order may differ between runs.
        ASSERT_EQ(sortedLines(again.out), sortedLines(first.out)) << "run " << i;
        ASSERT_EQ(withoutStamps(again.err), firstErr) << "run " << i;
    }
    // The hardware report reaches the statistics recorder.
    std::ifstream log(data.file("zefhost.log"));
    std::stringstream text;
    text << log.rdbuf();
    EXPECT_NE(text.str().find("recording_json|cont="), std::string::npos);
}

TEST(Zefhost, AModuleThatCannotBeLoadedIsToldOnce) {
    ZefTest::TempDir data, modules, scratch;
    const ProgramRun run = runZefhost("--data '" + data.path() + "' --module-dir '" + modules.path() + "'", scratch);
    EXPECT_EQ(run.status, 1);
    const std::string all = run.out + run.err;
    const size_t first = all.find("could not load hubaddon.dll");
    ASSERT_NE(first, std::string::npos) << all;
    EXPECT_EQ(all.find("could not load hubaddon.dll", first + 1), std::string::npos) << all;
    EXPECT_NE(run.out.find("module hubaddon.dll could not be loaded from"), std::string::npos) << all;
}

// A refused key file ends the program with 1 and says which file and why, before any module.
TEST(Zefhost, ARefusedKeyFileStopsTheStart) {
    struct Case {
        const char* name;
        std::string content;
        mode_t mode;
        const char* reason;
    } cases[] = {
        {"five bytes", "12345", 0600, "holds 5 bytes"},
        {"readable by others", std::string(32, 'k'), 0644, "(mode 0644)"},
    };
    const std::string bin = fshelper::PathHelper::executableFolder().string();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ZefTest::TempDir data, scratch;
        const std::string key = data.file("zefdatabase.key");
        std::ofstream(key, std::ios::binary) << c.content;
        ASSERT_EQ(::chmod(key.c_str(), c.mode), 0);
        const ProgramRun run = runZefhost("--data '" + data.path() + "' --module-dir '" + bin + "'", scratch);
        EXPECT_EQ(run.status, 1);
        EXPECT_NE(run.err.find(key), std::string::npos) << run.err;
        EXPECT_NE(run.err.find(c.reason), std::string::npos) << run.err;
        EXPECT_EQ(run.out.find("module"), std::string::npos) << run.out;
    }
}

}  // namespace
