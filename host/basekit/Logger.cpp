#include "host/basekit/Logger.h"

#include "host/basekit/LoggerControl.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "host/basekit/StringUtil.h"

namespace Logger {

namespace {

// A writer that falls this far behind makes the callers write for themselves.
constexpr size_t kMaxPending = 1 << 20;

struct State {
    // Lock order: lifeMutex, fileMutex, queueMutex; sinkMutex and fileOnlyMutex stand alone.
    std::mutex lifeMutex;  // init and shutdown
    // Held while a batch is written, so batches reach the file in the order they were taken.
    std::mutex fileMutex;
    std::string writing;  // the batch being written, under fileMutex
    // Lines waiting for the writer.
    std::mutex queueMutex;
    std::condition_variable wake;
    std::string pending;
    bool stopping = false;
    int fd = -1;  // changed under fileMutex and queueMutex, read under either
    std::thread* writer = nullptr;  // under lifeMutex; left behind, never joined, in a forked child
    std::atomic<bool> fileOpen{false};
    // Every line is written by its caller: once exit has begun, and in a forked child.
    std::atomic<bool> synchronous{false};
    std::atomic<int> stderrLevel{2};
    std::atomic<bool> trace{false};

    std::mutex sinkMutex;
    std::atomic<size_t> sinkCount{0};
    uint64_t nextSinkId = 1;
    std::map<uint64_t, Sink> sinks;

    std::mutex fileOnlyMutex;
    std::atomic<bool> anyFileOnly{false};
    std::set<std::pair<std::string, std::string>> fileOnly;
};

// Bumped in a forked child, whose threads have ids of their own.
std::atomic<unsigned> tidGeneration{1};

void beforeFork();
void afterForkInParent();
void afterForkInChild();

// Never destroyed: threads and static destructors may log until the very end of the process.
State& state() {
    static State* const s = [] {
        State* made = new State();
        ::pthread_atfork(beforeFork, afterForkInParent, afterForkInChild);
        return made;
    }();
    return *s;
}

void beforeFork() {
    State& s = state();
    s.fileMutex.lock();
    s.queueMutex.lock();
}

void afterForkInParent() {
    State& s = state();
    s.queueMutex.unlock();
    s.fileMutex.unlock();
}

void afterForkInChild() {
    State& s = state();
    tidGeneration.fetch_add(1, std::memory_order_relaxed);
    // The writer thread stayed in the parent.
    s.writer = nullptr;
    s.synchronous.store(true);
    s.queueMutex.unlock();
    s.fileMutex.unlock();
}

long currentTid() {
    thread_local long tid = 0;
    thread_local unsigned generation = 0;
    const unsigned now = tidGeneration.load(std::memory_order_relaxed);
    if (generation != now) {
        tid = static_cast<long>(::syscall(SYS_gettid));
        generation = now;
    }
    return tid;
}

// Only write(2): also called from a fatal-signal handler.
void writeAll(int fd, const char* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a full disk loses the batch; there is nowhere to report it
        }
        data += n;
        size -= static_cast<size_t>(n);
    }
}

// Writes every line handed over so far.
void flushPending() {
    State& s = state();
    std::lock_guard<std::mutex> io(s.fileMutex);
    int fd;
    {
        std::lock_guard<std::mutex> queue(s.queueMutex);
        s.writing.swap(s.pending);
        fd = s.fd;
    }
    if (fd >= 0 && !s.writing.empty()) writeAll(fd, s.writing.data(), s.writing.size());
    s.writing.clear();
}

void writerLoop() {
    State& s = state();
    std::unique_lock<std::mutex> lock(s.queueMutex);
    while (!s.stopping) {
        s.wake.wait(lock, [&s] { return s.stopping || !s.pending.empty(); });
        if (s.stopping) break;
        // Let a batch gather.
        s.wake.wait_for(lock, std::chrono::milliseconds(kFlushIntervalMs), [&s] { return s.stopping; });
        lock.unlock();
        flushPending();
        lock.lock();
    }
}

void flushAtExit() {
    State& s = state();
    // Lines of later exit handlers and static destructors are written as they come.
    s.synchronous.store(true);
    flushPending();
}

const int kFatalSignals[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};
struct sigaction previousActions[NSIG];

// Another thread writing a batch lets go soon; the faulting thread itself may hold the lock, so
// the wait is bounded (about 100 ms). Only calls that are safe in a signal handler.
bool tryLockForAWhile(std::mutex& mutex) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        if (mutex.try_lock()) return true;
        const timespec pause{0, 1000000};
        ::nanosleep(&pause, nullptr);
    }
    return false;
}

// Writes the pending lines when no thread is in the middle of handing over or writing lines,
// then gives the signal back to the handler that was there before.
void onFatalSignal(int signal, siginfo_t* info, void*) {
    const int savedErrno = errno;
    State& s = state();
    if (tryLockForAWhile(s.fileMutex)) {
        if (tryLockForAWhile(s.queueMutex)) {
            if (s.fd >= 0) writeAll(s.fd, s.pending.data(), s.pending.size());
            s.pending.clear();
            s.queueMutex.unlock();
        }
        s.fileMutex.unlock();
    }
    ::sigaction(signal, &previousActions[signal], nullptr);
    // A fault happens again when the handler returns; a sent signal (abort() included) must be
    // sent again, it is blocked until then.
    if (!info || info->si_code <= 0) ::raise(signal);
    errno = savedErrno;
}

void installProcessHooks() {
    static std::once_flag once;
    std::call_once(once, [] {
        std::atexit(flushAtExit);
        for (const int signal : kFatalSignals) {
            struct sigaction action {};
            action.sa_sigaction = onFatalSignal;
            action.sa_flags = SA_SIGINFO | SA_ONSTACK;
            sigemptyset(&action.sa_mask);
            ::sigaction(signal, &action, &previousActions[signal]);
        }
    });
}

// Formats "YYYY-MM-DD HH:MM:SS.mmm L<level> [<tid>] " into `out` (at least 64 bytes); returns
// its length. The date text is kept per thread for the second it belongs to.
size_t formatPrefix(int level, char* out) {
    thread_local time_t cachedSecond = -1;
    thread_local char cachedDate[32];
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    if (ts.tv_sec != cachedSecond) {
        tm local{};
        localtime_r(&ts.tv_sec, &local);
        if (std::strftime(cachedDate, sizeof(cachedDate), "%Y-%m-%d %H:%M:%S", &local) == 0) cachedDate[0] = 0;
        cachedSecond = ts.tv_sec;
    }
    char* p = out;
    const size_t dateLength = std::strlen(cachedDate);
    std::memcpy(p, cachedDate, dateLength);
    p += dateLength;
    const int millis = static_cast<int>(ts.tv_nsec / 1000000);
    *p++ = '.';
    *p++ = static_cast<char>('0' + millis / 100);
    *p++ = static_cast<char>('0' + millis / 10 % 10);
    *p++ = static_cast<char>('0' + millis % 10);
    *p++ = ' ';
    *p++ = 'L';
    *p++ = static_cast<char>('0' + level);
    *p++ = ' ';
    *p++ = '[';
    p = std::to_chars(p, out + 62, currentTid()).ptr;
    *p++ = ']';
    *p++ = ' ';
    return static_cast<size_t>(p - out);
}

bool fileOnlyEvent(const char* tag, size_t tagLength, const char* message, size_t messageLength) {
    State& s = state();
    if (!s.anyFileOnly.load(std::memory_order_relaxed)) return false;
    const char* bar = static_cast<const char*>(std::memchr(message, '|', messageLength));
    const size_t eventLength = bar ? static_cast<size_t>(bar - message) : messageLength;
    std::lock_guard<std::mutex> lock(s.fileOnlyMutex);
    return s.fileOnly.count({std::string(tag, tagLength), std::string(message, eventLength)}) != 0;
}

void handToWriter(State& s, int level, const char* line, size_t length) {
    bool wakeWriter = false;
    bool writeNow = level >= 2 || s.synchronous.load(std::memory_order_relaxed);
    {
        std::lock_guard<std::mutex> lock(s.queueMutex);
        if (s.fd < 0) return;
        wakeWriter = s.pending.empty();
        s.pending.append(line, length);
        writeNow = writeNow || s.pending.size() >= kMaxPending;
    }
    if (writeNow) {
        flushPending();
    } else if (wakeWriter) {
        s.wake.notify_one();
    }
}

// One line: to the file (through the writer), to stderr from the stderr level up, to the sinks.
void write(int level, const char* tag, size_t tagLength, const char* message, size_t messageLength) {
    if (level > 3) level = 3;
    if (level < 0) level = 0;
    State& s = state();

    // Lines are built in a per-thread buffer that needs no destructor, so that a line logged by
    // another thread-local object's destructor still finds it; longer lines take the heap.
    thread_local char small[2048];
    char prefix[64];
    const size_t prefixLength = formatPrefix(level, prefix);
    const size_t length = prefixLength + tagLength + 1 + messageLength + 1;
    std::string large;
    char* line = small;
    if (length > sizeof(small)) {
        large.resize(length);
        line = &large[0];
    }
    char* p = line;
    std::memcpy(p, prefix, prefixLength);
    p += prefixLength;
    std::memcpy(p, tag, tagLength);
    p += tagLength;
    *p++ = ' ';
    std::memcpy(p, message, messageLength);
    p += messageLength;
    *p++ = '\n';

    if (s.fileOpen.load(std::memory_order_acquire)) handToWriter(s, level, line, length);
    if (level >= s.stderrLevel.load(std::memory_order_relaxed) &&
        !fileOnlyEvent(tag, tagLength, message, messageLength)) {
        writeAll(STDERR_FILENO, line, length);
    }
    if (s.sinkCount.load(std::memory_order_acquire) != 0) {
        const std::string tagText(tag, tagLength);
        const std::string messageText(message, messageLength);
        std::lock_guard<std::mutex> lock(s.sinkMutex);
        for (auto& entry : s.sinks) entry.second(level, tagText, messageText);
    }
}

bool skipped(int level) { return level < 0 && !state().trace.load(std::memory_order_relaxed); }

std::wstring vformatWide(const wchar_t* format, va_list args) {
    std::vector<wchar_t> buf(512);
    for (int attempt = 0; attempt < 8; ++attempt) {
        va_list copy;
        va_copy(copy, args);
        int n = std::vswprintf(buf.data(), buf.size(), format, copy);
        va_end(copy);
        if (n >= 0) return std::wstring(buf.data(), static_cast<size_t>(n));
        buf.resize(buf.size() * 4);  // vswprintf reports too small a buffer only as failure
    }
    return std::wstring(L"<bad log format>");
}

}  // namespace

void LogA(int level, const char* tag, const char* format, ...) {
    if (skipped(level)) return;
    if (!tag) tag = "";
    if (!format) format = "";  // not at the call below: clang reads "" there as an empty format
    thread_local char small[1024];
    va_list args;
    va_start(args, format);
    va_list copy;
    va_copy(copy, args);
    const int n = std::vsnprintf(small, sizeof(small), format, copy);
    va_end(copy);
    if (n < 0) {
        va_end(args);
        static const char kBad[] = "<bad log format>";
        write(level, tag, std::strlen(tag), kBad, sizeof(kBad) - 1);
        return;
    }
    if (static_cast<size_t>(n) < sizeof(small)) {
        va_end(args);
        write(level, tag, std::strlen(tag), small, static_cast<size_t>(n));
        return;
    }
    std::vector<char> big(static_cast<size_t>(n) + 1);
    std::vsnprintf(big.data(), big.size(), format, args);
    va_end(args);
    write(level, tag, std::strlen(tag), big.data(), static_cast<size_t>(n));
}

void LogW(int level, const wchar_t* tag, const wchar_t* format, ...) {
    if (skipped(level)) return;
    va_list args;
    va_start(args, format);
    std::wstring message = vformatWide(format ? format : L"", args);
    va_end(args);
    const std::string tagText = ZefUtils::WideToUtf8(tag ? tag : L"");
    const std::string messageText = ZefUtils::WideToUtf8(message);
    write(level, tagText.data(), tagText.size(), messageText.data(), messageText.size());
}

void enableTrace(bool on) { state().trace.store(on); }

bool traceEnabled() { return state().trace.load(); }

// Writes what the open file is still owed and closes it; the file and queue locks are held.
static void closeOwed(State& s) {
    if (s.fd >= 0) {
        writeAll(s.fd, s.pending.data(), s.pending.size());
        ::close(s.fd);
    }
    s.pending.clear();
    s.fd = -1;
}

bool init(const std::string& logFilePath) {
    // The log may hold user ids and account names: readable by the user only.
    const int fd = ::open(logFilePath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    State& s = state();
    std::lock_guard<std::mutex> life(s.lifeMutex);
    {
        std::lock_guard<std::mutex> io(s.fileMutex);
        std::lock_guard<std::mutex> queue(s.queueMutex);
        // What the old file was owed still goes there.
        closeOwed(s);
        s.fd = fd;
        s.stopping = false;
    }
    s.fileOpen.store(true, std::memory_order_release);
    if (!s.writer && !s.synchronous.load()) s.writer = new std::thread(writerLoop);
    installProcessHooks();
    return true;
}

void flush() { flushPending(); }

void shutdown() {
    State& s = state();
    std::lock_guard<std::mutex> life(s.lifeMutex);
    if (s.writer) {
        {
            std::lock_guard<std::mutex> queue(s.queueMutex);
            s.stopping = true;
        }
        s.wake.notify_all();
        s.writer->join();
        delete s.writer;
        s.writer = nullptr;
    }
    s.fileOpen.store(false, std::memory_order_release);
    std::lock_guard<std::mutex> io(s.fileMutex);
    std::lock_guard<std::mutex> queue(s.queueMutex);
    closeOwed(s);
    s.stopping = false;
}

void setStderrLevel(int level) { state().stderrLevel.store(level); }

void addFileOnlyEvent(const std::string& tag, const std::string& event) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.fileOnlyMutex);
    s.fileOnly.emplace(tag, event);
    s.anyFileOnly.store(true);
}

void clearFileOnlyEvents() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.fileOnlyMutex);
    s.fileOnly.clear();
    s.anyFileOnly.store(false);
}

uint64_t addSink(Sink sink) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.sinkMutex);
    uint64_t id = s.nextSinkId++;
    s.sinks.emplace(id, std::move(sink));
    s.sinkCount.store(s.sinks.size(), std::memory_order_release);
    return id;
}

void removeSink(uint64_t id) {
    Sink removed;  // destroyed after the lock is released
    State& s = state();
    std::lock_guard<std::mutex> lock(s.sinkMutex);
    auto it = s.sinks.find(id);
    if (it != s.sinks.end()) {
        removed = std::move(it->second);
        s.sinks.erase(it);
    }
    s.sinkCount.store(s.sinks.size(), std::memory_order_release);
}

std::string qualifiedFunctionName(const char* prettyFunction) {
    if (!prettyFunction) return std::string();
    std::string text(prettyFunction);
    // The argument list starts at the first "(" outside template brackets.
    int depth = 0;
    size_t open = std::string::npos;
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '<') ++depth;
        else if (c == '>') --depth;
        else if (c == '(' && depth == 0) {
            open = i;
            break;
        }
    }
    std::string head = text.substr(0, open);
    // The name starts after the last space outside template brackets (the return type ends there).
    depth = 0;
    size_t start = 0;
    for (size_t i = head.size(); i-- > 0;) {
        char c = head[i];
        if (c == '>') ++depth;
        else if (c == '<') --depth;
        else if (c == ' ' && depth == 0) {
            start = i + 1;
            break;
        }
    }
    return head.substr(start);
}

void verify(const char* prettyFunction, const char* file, int line, const char* message) {
    const char* base = file ? std::strrchr(file, '/') : nullptr;
    base = base ? base + 1 : (file ? file : "");
    const std::string function = qualifiedFunctionName(prettyFunction);
    LogA(3, "[VERIFY]", "%s@%s:%d %s", function.c_str(), base, line, message ? message : "");
}

}  // namespace Logger
