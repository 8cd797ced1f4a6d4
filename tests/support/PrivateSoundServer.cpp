/*
 * Runs a PulseAudio daemon of the test's own, with two null sinks and a FIFO-fed source, apart
 * from the user's sound setup. start() writes the daemon's script, spawns it and polls with pactl
 * until it answers; the other calls then play into it, feed it or query it. Child processes go
 * through launch(), which gives them the private environment and sends their stderr to one log.
 * run() waits for its tool, while a pid from spawn() is the caller's to end with stop().
 */
#include "tests/support/PrivateSoundServer.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "tests/support/TaskSync.h"

extern char** environ;

namespace ZefTest {

namespace {

// kAnswerLimit bounds the wait for a new daemon's first answer, kToolLimit a single run() of a
// tool.
constexpr std::chrono::seconds kAnswerLimit(5);
constexpr std::chrono::seconds kToolLimit(20);

bool onPath(const std::string& name) {
    const char* path = std::getenv("PATH");
    // Falls back to the two usual directories when PATH is unset.
    std::stringstream dirs(path ? path : "/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':'))
        if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
    return false;
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

std::string lastLine(const std::string& text) {
    std::string line, last;
    std::stringstream lines(text);
    while (std::getline(lines, line))
        if (!line.empty()) last = line;
    return last;
}

// True once the process has ended (and is reaped), within `limit`.
bool reaped(pid_t pid, std::chrono::milliseconds limit, int* status = nullptr) {
    int st = 0;
    // With WNOHANG, waitpid() gives 0 while the child still runs. Once it gives the pid, the child
    // is gone from the process table, so callers must not signal or wait for that pid again.
    const bool done = eventually([&] { return ::waitpid(pid, &st, WNOHANG) == pid; }, limit);
    if (done && status) *status = st;
    return done;
}

}  // namespace

PrivateSoundServer::PrivateSoundServer()
    : runtime_(dir_.file("runtime")), home_(dir_.file("home")), address_("unix:" + dir_.file("runtime") + "/native"),
      fifo_(dir_.file("mic.fifo")) {
    ::mkdir(runtime_.c_str(), 0700);
    ::mkdir(home_.c_str(), 0700);
}

PrivateSoundServer::~PrivateSoundServer() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // SIGTERM lets the daemon shut down by itself; SIGKILL follows if it has not ended after 5
    // seconds.
    if (!reaped(pid_, std::chrono::seconds(5))) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::vector<std::string> PrivateSoundServer::environment() const {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry(*e);
        const std::string key = entry.substr(0, entry.find('='));
        // The inherited values are dropped before the private ones are added, as a name listed
        // twice would leave it to the reader which one counts. The prefix test also removes the
        // PULSE_COOKIE that start() sets for this process.
        if (key == "HOME" || key.rfind("PULSE_", 0) == 0 || key == "XDG_RUNTIME_DIR" || key == "XDG_CONFIG_HOME" ||
            key == "LC_ALL")
            continue;
        env.push_back(entry);
    }
    env.push_back("HOME=" + home_);
    env.push_back("XDG_RUNTIME_DIR=" + runtime_);
    env.push_back("XDG_CONFIG_HOME=" + home_ + "/.config");
    env.push_back("PULSE_RUNTIME_PATH=" + runtime_);
    env.push_back("PULSE_SERVER=" + address_);
    env.push_back("LC_ALL=C");  // the tools' output is parsed
    return env;
}

pid_t PrivateSoundServer::launch(const std::vector<std::string>& args, const std::string& outputFile) const {
    std::vector<std::string> env = environment();
    // These arrays hold bare pointers into `args` and `env`, so both must outlive the spawn call.
    std::vector<char*> argv, envp;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const std::string out = outputFile.empty() ? "/dev/null" : outputFile;
    // Truncating gives each launch a fresh output file, so no text of an earlier tool is left
    // behind.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string log = dir_.file("tools.log");
    // The daemon and the tools share this log; O_APPEND keeps them from overwriting one another's
    // lines.
    posix_spawn_file_actions_addopen(&actions, 2, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return rc == 0 ? pid : -1;
}

bool PrivateSoundServer::start(std::string* reason) {
    auto fail = [reason](const std::string& why) {
        if (reason) *reason = why;
        return false;
    };
    // A daemon that is already up is kept, so a repeated call is harmless.
    if (pid_ > 0) return true;
    for (const char* tool : {"pulseaudio", "pactl", "paplay", "parec"})
        if (!onPath(tool)) return fail(std::string(tool) + " is not installed");

    // libpulse clients of this test program would otherwise make a cookie in the user's home;
    // the daemon takes anonymous clients, so a missing cookie does no harm.
    ::setenv("PULSE_COOKIE", dir_.file("client-cookie").c_str(), 1);

    const std::string script = dir_.file("server.pa");
    {
        std::ofstream out(script);
        // The socket path must match address_, which the tools receive as PULSE_SERVER.
        out << "load-module module-native-protocol-unix socket=" << runtime_ << "/native auth-anonymous=1\n"
            << "load-module module-null-sink sink_name=" << kSinkA << " sink_properties=device.description=ZefSinkA\n"
            << "load-module module-null-sink sink_name=" << kSinkB << " sink_properties=device.description=ZefSinkB\n"
            << "load-module module-pipe-source source_name=" << kSource << " file=" << fifo_
            << " format=s16le rate=" << kSourceRate << " channels=1 source_properties=device.description="
            << kSourceDescription << "\n"
            << "set-default-source " << kSource << "\n"
            << "set-default-sink " << kSinkA << "\n";
        if (!out) return fail("cannot write " + script);
    }
    // Staying in the foreground keeps pid_ the daemon's own pid, which the waits and signals rely
    // on. The idle time of -1 stops it from quitting while no client is connected, and logging to
    // stderr puts its messages into tools.log, where a failed start looks for the reason.
    pid_ = launch({"pulseaudio", "-n", "-F", script, "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                   "--realtime=no", "--high-priority=no", "--log-target=stderr"},
                  std::string());
    if (pid_ <= 0) return fail("cannot start pulseaudio");
    bool exited = false;
    const bool answered = eventually(
        [&] {
            // An early death ends the polling at once instead of using up the whole limit. It also
            // makes `answered` true, which is why `exited` is tested as well.
            if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
                exited = true;
                return true;
            }
            return run({"pactl", "info"}) == 0;
        },
        kAnswerLimit);
    if (exited || !answered) {
        const std::string log = lastLine(readFile(dir_.file("tools.log")));
        // An exited daemon was already reaped by the poll, so its pid may belong to another
        // process by now.
        if (!exited) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
        return fail(std::string(exited ? "the daemon exited" : "no answer within 5 s") + (log.empty() ? "" : ": " + log));
    }
    return true;
}

PrivateSoundServer* PrivateSoundServer::shared(std::string* reason) {
    static std::mutex mutex;
    static std::unique_ptr<PrivateSoundServer> server;
    static std::string failure;
    static bool tried = false;
    std::lock_guard<std::mutex> lock(mutex);
    // The start is tried once per process. Later callers get the same server, or null and the same
    // failure text, without waiting again.
    if (!tried) {
        tried = true;
        server = std::make_unique<PrivateSoundServer>();
        if (!server->start(&failure)) server.reset();
    }
    if (!server && reason) *reason = failure;
    return server.get();
}

void PrivateSoundServer::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // Tells the destructor that nothing is left to stop, and lets start() launch a new daemon.
    pid_ = -1;
}

bool PrivateSoundServer::feed(const std::vector<int16_t>& samples) {
    // The source holds the FIFO open itself, so this never waits for a reader.
    const int fd = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK);
    // A non-blocking open for writing fails when nobody has the FIFO open for reading, so without
    // a daemon this returns false instead of hanging. The flag is then cleared so that a full pipe
    // makes write() wait.
    if (fd < 0) return false;
    ::fcntl(fd, F_SETFL, 0);
    const char* data = reinterpret_cast<const char*>(samples.data());
    size_t left = samples.size() * sizeof(int16_t);
    // One write() may take less than asked, so the loop goes on from where it stopped; an error
    // leaves `left` above zero and gives false.
    while (left > 0) {
        const ssize_t n = ::write(fd, data, left);
        if (n <= 0) break;
        data += n;
        left -= static_cast<size_t>(n);
    }
    ::close(fd);
    return left == 0;
}

int PrivateSoundServer::run(const std::vector<std::string>& args, std::string* out) {
    // Each run() uses this same file, so calls must not overlap.
    const std::string output = dir_.file("tool.out");
    const pid_t pid = launch(args, output);
    if (pid <= 0) return -1;
    int status = 0;
    if (!reaped(pid, kToolLimit, &status)) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return -1;
    }
    if (out) *out = readFile(output);
    // Gives the tool's exit code, or -1 if a signal ended it. The output is handed over even when
    // the code is not zero.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

pid_t PrivateSoundServer::spawn(const std::vector<std::string>& args, const std::string& outputFile) {
    return launch(args, outputFile);
}

void PrivateSoundServer::stop(pid_t pid) {
    // kill() takes zero and negative pids as process groups, so a failed spawn()'s -1 must end
    // here.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    if (!reaped(pid, std::chrono::seconds(5))) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
}

std::vector<PrivateSoundServer::SinkInput> PrivateSoundServer::sinkInputs() {
    std::string text;
    std::vector<SinkInput> inputs;
    // A failed pactl gives the same empty list as a server with no streams.
    if (run({"pactl", "list", "sink-inputs"}, &text) != 0) return inputs;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const size_t at = line.find_first_not_of(" \t");
        if (at == std::string::npos) continue;
        const std::string l = line.substr(at);
        // A heading such as "Sink Input #42" opens a new entry, with the number read from offset
        // 12; the lines below it fill that entry until the next heading.
        if (l.rfind("Sink Input #", 0) == 0) {
            inputs.emplace_back();
            inputs.back().index = static_cast<unsigned>(std::stoul(l.substr(12)));
        } else if (inputs.empty()) {
            continue;
        } else if (l.rfind("Mute: ", 0) == 0) {
            inputs.back().mute = l.substr(6) == "yes";
        } else if (l.rfind("Volume: ", 0) == 0) {
            // Takes the first channel's raw value: in "Volume: front-left: 32768 / 50%" the search
            // from offset 8 finds the colon after "front-left", and strtol() reads 32768.
            const size_t colon = l.find(':', 8);
            if (colon != std::string::npos) inputs.back().volume = std::strtol(l.c_str() + colon + 1, nullptr, 10);
        } else if (l.rfind("application.process.id = \"", 0) == 0) {
            // The prefix is 26 characters long, and strtoul() stops at the closing quote.
            inputs.back().pid = std::strtoul(l.c_str() + 26, nullptr, 10);
        }
    }
    return inputs;
}

std::optional<PrivateSoundServer::SinkInput> PrivateSoundServer::inputOf(pid_t pid) {
    // If a process has several streams, the first one listed is returned.
    for (const SinkInput& in : sinkInputs())
        if (in.pid == static_cast<unsigned long>(pid)) return in;
    return std::nullopt;
}

}  // namespace ZefTest
