/*
 * Drives a real AppUpdateManager from outside, through configuration values, named signals and
 * direct calls, and judges it by its log lines, the pop-ups a fake tray received, the process
 * starts attempted and the quit requests made. The fixture prepares an installer folder holding a
 * working shell script, so a test breaks one condition at a time or lets the script truly run and
 * reads what it left on disk. Signals are handled on the logic thread, so the helpers that emit
 * one drain that thread before returning, and the checks after them see a finished result.
 * Configuration is written before the manager is built wherever the delayed check matters.
 */
#include "Manager/updates/AppUpdateManager.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

#include "Manager/updates/StatsManager.h"
#include "Manager/updates/UpdateHelper.h"
#include "host/basekit/Clock.h"
#include "host/basekit/IProcessHelper.h"
#include "host/basekit/ProcessHelper.h"
#include "host/basekit/ProcessSpawn.h"
#include "host/basekit/TaskPool.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "host/datamodel/MessageInfo.h"
#include "host/datamodel/TrayNotificationInfo.h"
#include "host/framework/SignalManager2.h"
#include "host/framework/SingletonT.h"
#include "host/filesystem/PathHelper.h"
#include "host/linkhub/Keys.h"
#include "host/linkhub/ObjBase.h"
#include "host/platform/ZefPlatform.h"
#include "runtime/ThreadNames.h"
#include "runtime/signal/NamedSignals.h"
#include "schema/ZefData.pb.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ManagerFakes.h"
#include "tests/support/TaskSync.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestHost.h"

namespace {

using namespace std::chrono_literals;
using ZefCore::AppUpdateManager;
using ZefTest::eventually;
namespace fs = boost::filesystem;

// The version the host reports as running, 10000 in the expected log lines. The fixture configures
// the downloaded installer as kRunning + 1, so 10001 counts as newer and 10000 does not.
constexpr unsigned kRunning = ZefHost::HostOptions::kDefaultAppVersion;

// The real process helper, seen through a wrapper that notes each start and what the unsent
// statistics store held at that moment.
class RecordingProcessHelper : public IProcessHelper {
public:
    explicit RecordingProcessHelper(std::shared_ptr<Config::IZefConfig> config) : config_(std::move(config)) {}
    // The store is read before the real start, so a record written too late shows up as missing
    // text in the noted Start. The attempt is noted whether or not the start then succeeds, which
    // means starts() counts attempts and not running processes.
    bool createProcess(const std::string& path, const std::vector<std::string>& args, pid_t* pid) override {
        std::string stored;
        config_->getString(Config::Ids::kUnsentStats, stored);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            starts_.push_back(Start{path, args, stored});
        }
        // The lock is already released here, so a slow start does not block starts(). A caller
        // that passes no pid pointer has the pid put in lastPid_, and the real helper is handed a
        // valid pointer either way.
        return real_.createProcess(path, args, pid ? pid : &lastPid_);
    }
    struct Start {
        std::string path;
        std::vector<std::string> args;
        std::string storedStats;
    };
    // Returns a copy taken under the lock, so the caller can look through it while further starts
    // are noted.
    std::vector<Start> starts() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return starts_;
    }

private:
    std::shared_ptr<Config::IZefConfig> config_;
    ProcessSpawner real_;
    pid_t lastPid_ = -1;
    mutable std::mutex mutex_;
    std::vector<Start> starts_;
};

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison in the caller.
std::string readFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& text, mode_t mode) {
    { std::ofstream(path) << text; }
    // The stream's own block has closed the file by now, so the text is complete on disk. Setting
    // the mode explicitly makes it exact whatever the umask is. A failed ASSERT here returns from
    // this helper only, and the calling test goes on with the failure recorded.
    ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

// The host, the recorder the installer statistics go to, and the installer folder with one
// script that notes its arguments and its open descriptors next to the folder.
class AppUpdateTest : public ::testing::Test {
protected:
    // Leaves a state in which runInstaller() would accept the file: a folder with mode 0700, a
    // script with mode 0755 inside it, and the configured path and version pointing to it. Tests
    // depart from this state and put it back.
    void SetUp() override {
        folder = ZefUpdate::getInstallerFolder().string();
        ASSERT_EQ(folder, host.dataDir() + "/installer");
        ASSERT_TRUE(fs::create_directory(folder));
        ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
        installer = folder + "/setup.sh";
        // The script sits in the installer folder, so its output lands one level up as run.fds and
        // run.args in the data directory. The descriptor list is written first and the arguments
        // are renamed into place last, so once run.args exists both files are complete.
        writeFile(installer,
                  "#!/bin/sh\n"
                  "out=\"$(dirname \"$0\")/../run\"\n"
                  "ls /proc/$$/fd > \"$out.fds\"\n"
                  "printf '%s\\n' \"$@\" > \"$out.tmp\"\n"
                  "mv \"$out.tmp\" \"$out.args\"\n",
                  0755);
        config()->setString(Config::Ids::kInstallerPath, installer);
        config()->setUInt(Config::Ids::kDownloadedInstallerVersion, kRunning + 1);
        auto platform = host.host().platform();
        // The three numbers are joined by commas and a non-empty extra text adds ",text", so
        // "1,1,1" also says that no text came along. The mutex is there because the hook may run
        // on another thread than the one that reads quits.
        platform->setQuitHook([this](int a, int b, int c, const std::wstring& extra) {
            std::lock_guard<std::mutex> lock(quitMutex);
            quits.push_back(std::to_string(a) + "," + std::to_string(b) + "," + std::to_string(c) +
                            (extra.empty() ? "" : ",text"));
        });
    }
    // The manager goes first, while the recorder and the hook it may use still exist. The hook
    // captures this fixture, so it has to be cleared before the fixture's members are destroyed.
    void TearDown() override {
        manager.reset();
        stats.reset();
        host.host().platform()->setQuitHook(nullptr);
    }

    std::shared_ptr<Config::IZefConfig> config() { return host.config(); }
    std::string stored() {
        std::string text;
        config()->getString(Config::Ids::kUnsentStats, text);
        return text;
    }
    std::vector<std::string> quitCalls() {
        std::lock_guard<std::mutex> lock(quitMutex);
        return quits;
    }
    // Until this is called no tray fake exists and shown() returns an empty list. Loading the
    // plugin creates the fake, which is then found in trayFakes; exactly one is expected because
    // shown() looks at the first only.
    void loadTray() {
        trayClass = ZefTest::registerFake<ZefTest::ShelfAddonFake>(journal, "", &trayFakes);
        ASSERT_TRUE(host.host().platform()->loadPlugin(Keys::kShelfAddon));
        ASSERT_EQ(trayFakes.size(), 1u);
    }
    std::vector<boost::shared_ptr<Data::TrayNotificationInfo>> shown() const {
        return trayFakes.empty() ? std::vector<boost::shared_ptr<Data::TrayNotificationInfo>>() : trayFakes[0]->shown();
    }
    // Runs the check as an installer notice does (no delayed check is configured).
    void notice() {
        emitNamedSignal<void()>(NamedSignals::kInstallerDownloaded);
        // The check runs on the logic thread, so without this drain a test could count log lines
        // before they are written.
        ASSERT_TRUE(ZefTest::drainLogicThread());
    }
    // Plays the tray module reporting the user's choice for one pop-up. The message pointer is
    // left null, so the id and the result are all the manager has to go by.
    void answer(unsigned id, unsigned result) {
        emitNamedSignal<ResultSig>(NamedSignals::kNotificationResult, id,
                                   boost::shared_ptr<Data::MessageInfo::SysMessageInfo>(), result);
        ASSERT_TRUE(ZefTest::drainLogicThread());
    }
    // Puts the real helper, through the recording wrapper, under the process helper's key.
    std::shared_ptr<void> recordStarts() {
        // The factory's lambda holds its own reference to the wrapper, which is why the release
        // function does nothing. The cast to IProcessHelper comes before the conversion to void*,
        // so the address handed out is that of the interface. Callers keep the returned
        // registration handle for as long as starts must be recorded.
        starter = std::make_shared<RecordingProcessHelper>(config());
        auto held = starter;
        return Framework::GetObjBase()->registerClass(
            Keys::kProcessHelper, [held]() -> void* { return static_cast<IProcessHelper*>(held.get()); },
            [](void*) {});
    }

    using ResultSig = void(unsigned int, boost::shared_ptr<Data::MessageInfo::SysMessageInfo>, unsigned int);
    // Members are built in this order and destroyed in reverse, so the signals exist before the
    // host and the manager, and outlive them both.
    NamedSignalHolder named_ = createNamedSignals();
    // The updater's and the tray module's signals, as those modules create them.
    std::shared_ptr<void> downloaded_ =
        SingletonT<Framework::SignalManager2>::getInstance()->createSignal<void()>(NamedSignals::kInstallerDownloaded);
    std::shared_ptr<void> result_ =
        SingletonT<Framework::SignalManager2>::getInstance()->createSignal<ResultSig>(NamedSignals::kNotificationResult);
    ZefTest::TestHost host;
    ZefTest::LogCapture log;
    ZefTest::Journal journal;
    // Raw pointers filled in through registerFake; the fixture does not delete them.
    std::vector<ZefTest::ShelfAddonFake*> trayFakes;
    std::shared_ptr<void> trayClass;
    std::string folder;
    std::string installer;
    std::mutex quitMutex;
    std::vector<std::string> quits;
    std::shared_ptr<RecordingProcessHelper> starter;
    std::unique_ptr<ZefCore::StatsManager> stats;
    std::shared_ptr<void> statsClass;
    // Declared last so that it is destroyed first even if TearDown has not reset it.
    std::unique_ptr<AppUpdateManager> manager;
};

// With a delay of 300 ms, the clock at 299 ms must show no check, 300 ms exactly one, and 1300 ms
// still one, so the delayed check fires once and does not repeat.
TEST_F(AppUpdateTest, TheDelayedCheckHoldsNoticesBackUntilItRan) {
    // The test clock is in place before the manager is built, so the delay is measured on it and
    // no real time has to pass.
    Clock::TestClock clock;
    config()->setUInt(Config::Ids::kInstallerPopupCheckDelayMs, 300);
    manager = std::make_unique<AppUpdateManager>();
    EXPECT_TRUE(manager->delayedCheckPending());
    auto pool = ZefTaskManager::TaskPool::getInstance();
    // The timer thread is drained before the logic thread because the timer's work is passed on to
    // the logic thread. In the other order the logic thread could be found idle before the check
    // had been handed to it.
    const auto step = [&](std::chrono::milliseconds by) {
        clock.advance(by);
        ASSERT_TRUE(ZefTest::drainThread(pool, ZEF_THREADNAME_TIMER));
        ASSERT_TRUE(ZefTest::drainLogicThread());
    };

    // A notice that arrives while the delayed check is pending is only logged as
    // installer_download, without running the check.
    notice();
    step(299ms);
    EXPECT_EQ(log.count("installer_download"), 1u);
    EXPECT_EQ(log.count("update_app_timout"), 0u);
    step(1ms);
    EXPECT_EQ(log.count("update_app_timout|en=0"), 1u);
    EXPECT_FALSE(manager->delayedCheckPending());
    step(1000ms);
    EXPECT_EQ(log.count("update_app_timout"), 1u);

    // From now on each notice checks at once.
    notice();
    emitNamedSignal<NamedSignals::CheckInstalledDownloaded>();
    ASSERT_TRUE(ZefTest::drainLogicThread());
    // Three is the delayed check, the notice and the CheckInstalledDownloaded signal, one line
    // from each. The value en=0 shows that pop-ups are off until
    // setUpdateNotificationEnabled(true) is called.
    EXPECT_EQ(log.count("update_app_timout|en=0"), 3u);
    EXPECT_EQ(log.count("installer_download"), 1u);
    EXPECT_TRUE(shown().empty());
}

// Each row makes one condition fail, expects the log line at which the check stopped, and restores
// the condition. The order matters: the first row changes nothing, since no tray is loaded yet,
// and its undo loads the tray that all later rows need. Another row placed before it would fail
// for two reasons at once.
TEST_F(AppUpdateTest, ThePopUpNeedsEveryCondition) {
    struct Row {
        const char* label;
        std::function<void()> change;
        std::function<void()> undo;
        const char* line;
    };
    auto platform = host.host().platform();
    const Row rows[] = {
        {"tray not loaded", [] {}, [this] { loadTray(); }, "version_info|ver=10001, cver=10000"},
        {"permission off", [this] { manager->setUpdateNotificationEnabled(false); },
         [this] { manager->setUpdateNotificationEnabled(true); }, "update_app_timout|en=0"},
        {"silent run mode", [&] { platform->setRunMode(0x8 | 0x1); }, [&] { platform->setRunMode(0x1); },
         "show_noti|mode=9"},
        {"installer of the running version",
         [this] { config()->setUInt(Config::Ids::kDownloadedInstallerVersion, kRunning); },
         [this] { config()->setUInt(Config::Ids::kDownloadedInstallerVersion, kRunning + 1); },
         "version_info|ver=10000, cver=10000"},
        {"no file", [this] { fs::rename(installer, installer + ".away"); },
         [this] { fs::rename(installer + ".away", installer); }, "version_info|ver=10001"},
        {"a file others may change", [this] { ::chmod(installer.c_str(), 0777); },
         [this] { ::chmod(installer.c_str(), 0755); }, "reason=file_writable"},
    };
    // The rows above reach the manager through the fixture when they are called, so it may be
    // built after the table.
    manager = std::make_unique<AppUpdateManager>();
    manager->setUpdateNotificationEnabled(true);
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        row.change();
        // Cleared after the change, so that lines logged by the change itself are not counted as
        // the check's.
        log.clear();
        notice();
        EXPECT_EQ(log.count(row.line), 1u);
        EXPECT_EQ(log.count("popup_noti"), 0u);
        EXPECT_TRUE(shown().empty());
        // Zero stands for no pop-up waiting for an answer.
        EXPECT_EQ(manager->pendingPopupId(), 0u);
        row.undo();
    }

    // Everything in place: one pop-up, its id kept.
    log.clear();
    // This passes only if each row's undo really restored its condition, so it also checks the
    // table.
    notice();
    EXPECT_EQ(log.count("update_app_timout|en=1"), 1u);
    EXPECT_EQ(log.count("show_noti|mode=1"), 1u);
    EXPECT_EQ(log.count("version_info|ver=10001, cver=10000, path=" + installer), 1u);
    EXPECT_EQ(log.count("popup_noti"), 1u);
    const auto records = shown();
    ASSERT_EQ(records.size(), 1u);
    const Data::TrayNotificationInfo& record = *records[0];
    EXPECT_EQ(record.flag, 0);
    EXPECT_EQ(record.type, 20);
    EXPECT_EQ(record.reserved1, 0);
    EXPECT_EQ(record.reserved2, 0);
    EXPECT_EQ(record.reserved3, 0);
    ASSERT_TRUE(record.message);
    EXPECT_EQ(record.message->type, 12u);
    ZefData::RequestInfo request;
    ASSERT_TRUE(request.ParseFromString(record.message->data));
    EXPECT_EQ(request.field2(), 65537u);
    EXPECT_EQ(request.field7(), 1u);
    // The two fields read above would look the same if others were set too. Comparing the
    // serialized bytes with a message holding just these two rules out extra fields.
    ZefData::RequestInfo expected;  // nothing else set
    expected.set_field2(65537);
    expected.set_field7(1);
    EXPECT_EQ(record.message->data, expected.SerializeAsString());
    // The id is 1 even after the six refused rows, so a refused check uses up no id.
    EXPECT_EQ(manager->pendingPopupId(), 1u);
}

// A file the installer check turns down is not started, no record is made, and the line says why.
TEST_F(AppUpdateTest, RefusedInstallersAreNotStarted) {
    ZefTest::TempDir outside;
    const std::string elsewhere = outside.file("setup.sh");
    writeFile(elsewhere, "#!/bin/sh\n", 0755);
    // The link lies directly in the installer folder while its target does not, so the name alone
    // would pass a check on the folder.
    const std::string link = folder + "/link.sh";
    ASSERT_EQ(::symlink(elsewhere.c_str(), link.c_str()), 0);
    const std::string subfolder = folder + "/sub";
    ASSERT_TRUE(fs::create_directory(subfolder));
    const std::string nested = subfolder + "/setup.sh";
    writeFile(nested, "#!/bin/sh\n", 0755);
    // Resolves to the same file as nested: folder/../installer is the folder again, and sub/../sub
    // is sub. The text begins with the folder's own path, so comparing prefixes without resolving
    // the dots would let it through.
    const std::string dotted = folder + "/../installer/sub/../sub/setup.sh";

    struct Row {
        const char* label;
        std::string path;
        std::function<void()> change;
        std::function<void()> undo;
        std::string line;
    };
    // The parameters are captured by value because the lambdas run long after this call has
    // returned. The configured path stays the installer's even when the mode of the folder is
    // changed, so the refusal names the installer in both cases.
    const auto chmodRow = [this](const char* label, const std::string& target, mode_t bad, mode_t good,
                                 const char* reason) {
        return Row{label, installer, [=] { ::chmod(target.c_str(), bad); }, [=] { ::chmod(target.c_str(), good); },
                   std::string("installer_refused|path=") + installer + ", reason=" + reason};
    };
    std::vector<Row> rows = {
        {"outside the folder", elsewhere, [] {}, [] {}, "installer_refused|path=" + elsewhere + ", reason=outside_folder"},
        {"in a folder below it", nested, [] {}, [] {}, "reason=outside_folder"},
        {"below it by a dotted path", dotted, [] {}, [] {}, "reason=outside_folder"},
        {"a link in it to a file outside", link, [] {}, [] {}, "reason=symlink"},
        chmodRow("file 0775", installer, 0775, 0755, "file_writable"),
        chmodRow("file 0757", installer, 0757, 0755, "file_writable"),
        chmodRow("folder 0777", folder, 0777, 0700, "folder_writable"),
        chmodRow("folder 0770", folder, 0770, 0700, "folder_writable"),
        {"a directory", subfolder, [] {}, [] {}, "installer_missing|path=" + subfolder},
        {"nothing there", folder + "/none.sh", [] {}, [] {}, "installer_missing|path=" + folder + "/none.sh"},
    };
    // Giving a file to another owner needs root, so these two rows are added only then; other
    // users run the shorter table.
    if (::geteuid() == 0) {
        rows.push_back(Row{"another owner", installer, [this] { ASSERT_EQ(::chown(installer.c_str(), 1, 1), 0); },
                           [this] { ASSERT_EQ(::chown(installer.c_str(), 0, 0), 0); }, "reason=file_owner"});
        rows.push_back(Row{"a folder of another owner", installer,
                           [this] { ASSERT_EQ(::chown(folder.c_str(), 1, 1), 0); },
                           [this] { ASSERT_EQ(::chown(folder.c_str(), 0, 0), 0); }, "reason=folder_owner"});
    }

    auto handle = recordStarts();
    manager = std::make_unique<AppUpdateManager>();
    for (const Row& row : rows) {
        SCOPED_TRACE(row.label);
        config()->setString(Config::Ids::kInstallerPath, row.path);
        row.change();
        log.clear();
        // The installer is started directly here, with no pop-up or answer, so the file check has
        // to stand on its own and not rely on an earlier one.
        manager->runInstaller();
        // Restored before the expectations, so the next row begins with a good installer and
        // folder whatever this one finds.
        row.undo();
        EXPECT_EQ(log.count(row.line), 1u);
        EXPECT_EQ(log.count("run_installer"), 0u);
        EXPECT_TRUE(starter->starts().empty());
        EXPECT_TRUE(quitCalls().empty());
        EXPECT_EQ(stored(), "");
    }

    // No path configured: nothing at all.
    config()->setString(Config::Ids::kInstallerPath, "");
    log.clear();
    manager->runInstaller();
    // An empty path ends the call before any line with this tag is logged, unlike a configured
    // path with no file, which logs installer_missing.
    for (const auto& line : log.lines()) EXPECT_NE(line.tag, "ZefUpdate") << line.message;
    EXPECT_TRUE(starter->starts().empty());
    EXPECT_TRUE(quitCalls().empty());
}

// The service's presence decides between a start and a quit; only the pop-up's own accepting
// answer starts, once. (One test: the service is a process of a fixed name on this machine.)
TEST_F(AppUpdateTest, TheInstallerStartsThroughTheServiceOrTheApplicationQuits) {
    ZefTest::TempDir scratch;
    stats = std::make_unique<ZefCore::StatsManager>();
    ZefCore::IStatsManager* recorder = stats.get();
    // The recorder stays owned by stats, so the release function does nothing and the registration
    // must be dropped before stats is.
    statsClass = Framework::GetObjBase()->registerClass(
        Keys::kStatsManager, [recorder]() -> void* { return recorder; }, [](void*) {});
    auto handle = recordStarts();

    // No service: no record, no start, the quit.
    manager = std::make_unique<AppUpdateManager>();
    // The first half needs a machine without such a process. If one is running, the test stops
    // here instead of reporting misleading quits later.
    ASSERT_FALSE(ProcessHelper::checkProcessRunning(L"zefsvc.exe"));
    manager->runInstaller();
    EXPECT_EQ(quitCalls(), std::vector<std::string>{"1,1,1"});
    EXPECT_TRUE(starter->starts().empty());
    EXPECT_EQ(stored(), "");

    // A service process.
    const std::string service = scratch.file("zefsvc.exe");
    // Running sleep through a link of this name gives a harmless process that the lookup by name
    // finds. The argument 300 keeps it alive for that many seconds, longer than the test should
    // need.
    ASSERT_EQ(::symlink("/bin/sleep", service.c_str()), 0);
    pid_t servicePid = -1;
    ASSERT_TRUE(ProcessSpawner().createProcess(service, {"300"}, &servicePid));
    // The destructor also runs when a failed ASSERT leaves the test early. Otherwise the process
    // would linger and the no-service check above would fail in the next run.
    struct Stop {
        pid_t pid;
        ~Stop() { ::kill(pid, SIGTERM); }
    } stop{servicePid};
    ASSERT_TRUE(eventually([] { return ProcessHelper::checkProcessRunning(L"zefsvc.exe"); }));

    // A root folder with a space and a quote, and a descriptor left open across exec.
    const fs::path previousRoot = fshelper::PathHelper::getAppFolder();
    // The installer gets this path as part of one argument, so a command line that is joined and
    // split again would break it at the space or the quotes.
    const std::string root = scratch.file("my app's \"root\"");
    ASSERT_TRUE(fs::create_directory(root));
    fshelper::PathHelper::setAppFolder(root);
    const int opened = ::open("/dev/null", O_RDONLY);
    // Asks for the lowest free descriptor from 77 up, well away from the low numbers that the
    // shell opens for itself and that would be mistaken for an inherited one.
    const int leaked = ::fcntl(opened, F_DUPFD, 77);  // F_DUPFD leaves close-on-exec off
    ::close(opened);
    ASSERT_GE(leaked, 77);

    // Answers: only the shown pop-up's id with 3, once.
    manager->setUpdateNotificationEnabled(true);
    loadTray();
    // With no pop-up shown the pending id is 0, so an answer with id 0 equals it. Comparing ids is
    // therefore not enough, and zero has to be turned away on its own.
    answer(0, 3);  // before any pop-up
    notice();
    const unsigned id = manager->pendingPopupId();
    ASSERT_NE(id, 0u);
    // The next three answers each miss in one way: the right id with another result, the accepting
    // result with a neighbouring id, and the accepting result with id 0. None of them may use up
    // the pop-up, since the real answer must still work afterwards.
    answer(id, 2);
    answer(id + 1, 3);
    answer(0, 3);
    EXPECT_TRUE(starter->starts().empty());
    answer(id, 3);
    // The same answer again finds the pop-up already used, so the number of starts stays at one.
    answer(id, 3);
    // The app folder is shared by the whole process, so it is put back. That is early enough
    // because answer() has drained the logic thread and the start has already taken its arguments.
    fshelper::PathHelper::setAppFolder(previousRoot);
    ::close(leaked);

    const auto starts = starter->starts();
    ASSERT_EQ(starts.size(), 1u);
    EXPECT_EQ(starts[0].path, installer);
    // The root appears without added quotes or escapes, as one element of the argument list.
    EXPECT_EQ(starts[0].args, (std::vector<std::string>{"/NOINTER", "/D=" + root}));
    // The record was in the store before the start.
    EXPECT_EQ(starts[0].storedStats.rfind("[{\"action\":\"Update\",\"category\":\"VUD\",\"index\":10,\"int\":1,\"timestamp\":", 0),
              0u)
        << starts[0].storedStats;
    EXPECT_EQ(log.count("run_installer|path=" + installer), 1u);
    // Still the single quit from the part without a service; a successful start asks for none.
    EXPECT_EQ(quitCalls().size(), 1u);

    // What the installer saw: exactly the two arguments, and no descriptor beyond 0, 1, 2 and
    // the shell's own script.
    const std::string args = host.dataDir() + "/run.args";
    // The script runs on its own after the start returns, so its last output is waited for. The
    // descriptor file was written before it and can then be read at once.
    ASSERT_TRUE(eventually([&] { return fs::exists(args); }));
    EXPECT_EQ(readFile(args), "/NOINTER\n/D=" + root + "\n");
    std::istringstream fds(readFile(host.dataDir() + "/run.fds"));
    for (std::string fd; std::getline(fds, fd);) EXPECT_NE(fd, std::to_string(leaked));
    // The helper reaps it: no zombie stays.
    pid_t child = -1;
    // The recording wrapper does not keep the pid, so it is taken from the real helper's log line,
    // where it follows the path. For a line ending in "pid=4321" the text after the prefix
    // converts to 4321.
    const std::string started = "create_process|path=" + installer + ", pid=";
    for (const auto& line : log.lines()) {
        if (line.message.rfind(started, 0) == 0) child = std::stoi(line.message.substr(started.size()));
    }
    ASSERT_GT(child, 0);
    // An exited child keeps its /proc entry until its parent has waited for it, so the entry
    // disappearing proves that it was reaped.
    EXPECT_TRUE(eventually([&] { return !fs::exists("/proc/" + std::to_string(child)); }));

    // Not executable: the start fails with its reason and nothing else is tried.
    ::chmod(installer.c_str(), 0644);
    log.clear();
    manager->runInstaller();
    EXPECT_EQ(log.count("run_installer_failed|err=13"), 1u);
    // Two because the wrapper notes an attempt before the real helper fails. The unchanged quit
    // count shows that a failed start does not fall back to quitting.
    EXPECT_EQ(starter->starts().size(), 2u);
    EXPECT_EQ(quitCalls().size(), 1u);
    // Taken down in order of use: the manager that calls the recorder, then the registration that
    // hands it out, then the recorder.
    manager.reset();
    statsClass.reset();
    stats.reset();
}

// Destruction while the delayed check fires on the timer thread and answers come from another
// thread: nothing reaches the manager once it is gone.
TEST_F(AppUpdateTest, DestructionRacesTheTimerAndAnswers) {
    Clock::TestClock clock;
    config()->setUInt(Config::Ids::kInstallerPopupCheckDelayMs, 1);
    for (int round = 0; round < 20; ++round) {
        manager = std::make_unique<AppUpdateManager>();
        manager->setUpdateNotificationEnabled(true);
        // Both threads spin on this flag, so they begin together and close to the manager's
        // destruction instead of whenever each happens to have started.
        std::atomic<bool> go{false};
        std::thread timer([&] {
            while (!go.load()) std::this_thread::yield();
            // The configured delay is 1 ms, so a single step makes the delayed check due in this
            // round.
            clock.advance(1ms);
        });
        std::thread answers([&] {
            while (!go.load()) std::this_thread::yield();
            // Id 1 is what a new manager gives its first pop-up and 3 is the accepting result, so
            // these are the answers most likely to be acted on.
            for (int i = 0; i < 20; ++i) answer(1, 3);
        });
        go.store(true);
        std::this_thread::yield();
        // Destroyed before the joins on purpose, so that timer work and answers can arrive before,
        // during and after it.
        manager.reset();
        timer.join();
        answers.join();
    }
    // Work queued by the last rounds may still be waiting, so both threads are emptied, timer
    // first, before the result is judged.
    ASSERT_TRUE(ZefTest::drainThread(ZefTaskManager::TaskPool::getInstance(), ZEF_THREADNAME_TIMER));
    ASSERT_TRUE(ZefTest::drainLogicThread());
    // No tray is loaded, so no pop-up can be pending and no answer may count. One accepted by
    // mistake would call for the installer and, with no service running, would show up here as a
    // quit.
    EXPECT_TRUE(quitCalls().empty());
}

}  // namespace
