#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/TempDir.h"

namespace ZefTest {

// A PulseAudio daemon of the test's own, in a temporary folder: its runtime folder, socket and
// home (where it would otherwise write its cookie) all live there, and so do those of the
// client tools run through it. It offers two null sinks and a pipe source fed through a FIFO
// (24000 Hz mono s16le), with the pipe source as default source. The daemon is stopped by its
// pid.
//
//   std::string why;
//   PrivateSoundServer* server = PrivateSoundServer::shared(&why);
//   if (!server) GTEST_SKIP() << "no private sound server: " << why;
class PrivateSoundServer {
public:
    static constexpr const char* kSource = "zef_mic";
    static constexpr const char* kSourceDescription = "ZefTestMic";
    static constexpr const char* kSinkA = "zef_sink_a";
    static constexpr const char* kSinkB = "zef_sink_b";
    static constexpr int kSourceRate = 24000;

    PrivateSoundServer();
    ~PrivateSoundServer();
    PrivateSoundServer(const PrivateSoundServer&) = delete;
    PrivateSoundServer& operator=(const PrivateSoundServer&) = delete;

    // Starts the daemon and waits up to 5 s for it to answer; false with the reason otherwise.
    bool start(std::string* reason);
    // The test program's one daemon, started on first use; null (with the reason) when it
    // cannot start.
    static PrivateSoundServer* shared(std::string* reason);

    // The address a client connects to: "unix:<folder>/native".
    const std::string& address() const { return address_; }
    pid_t pid() const { return pid_; }
    // Ends the daemon at once (SIGKILL), as a crash would.
    void kill();

    // Writes samples into the pipe source's FIFO.
    bool feed(const std::vector<int16_t>& samples);

    // Runs a client tool (pactl, paplay, parec) against this daemon and returns its exit
    // status (-1 when it cannot run or takes longer than 20 s); its output goes to `out`.
    int run(const std::vector<std::string>& args, std::string* out = nullptr);
    // Starts a client tool that keeps running; its output goes to `outputFile` (or nowhere).
    pid_t spawn(const std::vector<std::string>& args, const std::string& outputFile = std::string());
    // Ends a process started by spawn and reaps it.
    static void stop(pid_t pid);

    std::string file(const std::string& name) const { return dir_.file(name); }

    // A playback stream as `pactl list sink-inputs` shows it.
    struct SinkInput {
        unsigned index = 0;
        unsigned long pid = 0;
        long volume = -1;  // first channel, raw (65536 = 100 %)
        bool mute = false;
    };
    std::vector<SinkInput> sinkInputs();
    // The stream of process `pid`, if it has one.
    std::optional<SinkInput> inputOf(pid_t pid);

private:
    std::vector<std::string> environment() const;
    pid_t launch(const std::vector<std::string>& args, const std::string& outputFile) const;

    TempDir dir_;
    std::string runtime_;
    std::string home_;
    std::string address_;
    std::string fifo_;
    pid_t pid_ = -1;
};

}  // namespace ZefTest
