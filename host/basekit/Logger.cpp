#include "host/basekit/Logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <set>
#include <mutex>
#include <vector>

#include "host/basekit/StringUtil.h"

namespace Logger {

namespace {

struct State {
    std::mutex mutex;
    FILE* file = nullptr;
    int stderrLevel = 2;
    uint64_t nextSinkId = 1;
    std::map<uint64_t, Sink> sinks;
    std::set<std::pair<std::string, std::string>> fileOnly;
};

// Never destroyed: threads and static destructors may log until the very end of the process.
State& state() {
    static State* const s = new State();
    return *s;
}

std::string vformat(const char* format, va_list args) {
    va_list copy;
    va_copy(copy, args);
    char small[512];
    int n = std::vsnprintf(small, sizeof(small), format, copy);
    va_end(copy);
    if (n < 0) return std::string("<bad log format>");
    if (static_cast<size_t>(n) < sizeof(small)) return std::string(small, static_cast<size_t>(n));
    std::vector<char> big(static_cast<size_t>(n) + 1);
    std::vsnprintf(big.data(), big.size(), format, args);
    return std::string(big.data(), static_cast<size_t>(n));
}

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

void write(int level, const std::string& tag, const std::string& message) {
    if (level < 0) level = 0;
    if (level > 3) level = 3;
    State& s = state();

    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    localtime_r(&ts.tv_sec, &local);
    char date[32];
    std::strftime(date, sizeof(date), "%Y-%m-%d %H:%M:%S", &local);
    char stamp[64];
    std::snprintf(stamp, sizeof(stamp), "%s.%03d", date, static_cast<int>(ts.tv_nsec / 1000000));
    const long tid = static_cast<long>(::syscall(SYS_gettid));

    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.file) {
        std::fprintf(s.file, "%s L%d [%ld] %s %s\n", stamp, level, tid, tag.c_str(), message.c_str());
        std::fflush(s.file);
    }
    if (level >= s.stderrLevel &&
        (s.fileOnly.empty() || !s.fileOnly.count({tag, message.substr(0, message.find('|'))}))) {
        std::fprintf(stderr, "%s L%d [%ld] %s %s\n", stamp, level, tid, tag.c_str(), message.c_str());
    }
    for (auto& entry : s.sinks) entry.second(level, tag, message);
}

}  // namespace

void LogA(int level, const char* tag, const char* format, ...) {
    va_list args;
    va_start(args, format);
    std::string message = vformat(format ? format : "", args);
    va_end(args);
    write(level, tag ? tag : "", message);
}

void LogW(int level, const wchar_t* tag, const wchar_t* format, ...) {
    va_list args;
    va_start(args, format);
    std::wstring message = vformatWide(format ? format : L"", args);
    va_end(args);
    write(level, ZefUtils::WideToUtf8(tag ? tag : L""), ZefUtils::WideToUtf8(message));
}

bool init(const std::string& logFilePath) {
    // The log may hold user ids and account names: readable by the user only.
    int fd = ::open(logFilePath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    FILE* f = ::fdopen(fd, "a");
    if (!f) {
        ::close(fd);
        return false;
    }
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.file) std::fclose(s.file);
    s.file = f;
    return true;
}

void shutdown() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    if (s.file) std::fclose(s.file);
    s.file = nullptr;
}

void setStderrLevel(int level) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.stderrLevel = level;
}

void addFileOnlyEvent(const std::string& tag, const std::string& event) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.fileOnly.emplace(tag, event);
}

void clearFileOnlyEvents() {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    s.fileOnly.clear();
}

uint64_t addSink(Sink sink) {
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    uint64_t id = s.nextSinkId++;
    s.sinks.emplace(id, std::move(sink));
    return id;
}

void removeSink(uint64_t id) {
    Sink removed;
    State& s = state();
    std::lock_guard<std::mutex> lock(s.mutex);
    auto it = s.sinks.find(id);
    if (it != s.sinks.end()) {
        removed = std::move(it->second);
        s.sinks.erase(it);
    }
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
