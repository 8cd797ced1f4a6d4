#include "host/basekit/ProcessHelper.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "host/basekit/StringUtil.h"

namespace {

// comm holds the first 15 bytes of a process's name.
constexpr size_t kCommBytes = 15;

bool isPid(const char* entry) {
    if (!*entry) return false;
    for (const char* p = entry; *p; ++p) {
        if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    }
    return true;
}

// Plain reads: a process can end while its files are read (ESRCH), which a stream buffer
// reports by throwing. Whatever was read by then is used; a vanished process then matches
// nothing. The files read here are small, so the size is capped.
std::string readFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::string();
    std::string out;
    char buffer[4096];
    while (out.size() < 65536) {
        const ssize_t n = ::read(fd, buffer, sizeof(buffer));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buffer, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

std::string fileNameOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool endsWithExe(const std::string& name) {
    if (name.size() < 4) return false;
    std::string tail = name.substr(name.size() - 4);
    for (char& c : tail) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return tail == ".exe";
}

bool matches(const std::string& pidDir, const std::vector<std::string>& names) {
    std::string comm = readFile(pidDir + "/comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();

    std::string exe;
    char buffer[4096];
    const ssize_t length = ::readlink((pidDir + "/exe").c_str(), buffer, sizeof(buffer));
    if (length > 0) exe = fileNameOf(std::string(buffer, static_cast<size_t>(length)));

    const std::string cmdline = readFile(pidDir + "/cmdline");
    const std::string firstWord = fileNameOf(cmdline.substr(0, cmdline.find('\0')));

    for (const std::string& name : names) {
        if (name.size() <= kCommBytes && name == comm) return true;
        if (name == exe || name == firstWord) return true;
    }
    return false;
}

// The names a process must carry for `name`; empty when `name` can never match.
std::vector<std::string> namesFor(const wchar_t* name) {
    if (!name) return {};
    const std::string full = ZefUtils::WideToUtf8(name);
    if (full.empty() || full.find('/') != std::string::npos) return {};
    std::vector<std::string> names{full};
    if (endsWithExe(full)) {
        const std::string stem = full.substr(0, full.size() - 4);
        if (stem.empty()) return {};
        names.push_back(stem);
    }
    return names;
}

// Calls `found` with each matching pid until it returns false; false when /proc is unreadable.
template <class Found>
bool scanProcesses(const std::vector<std::string>& names, Found found) {
    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), &::closedir);
    if (!proc) return false;
    while (const dirent* entry = ::readdir(proc.get())) {
        if (!isPid(entry->d_name)) continue;
        if (matches(std::string("/proc/") + entry->d_name, names) && !found(std::stoul(entry->d_name))) break;
    }
    return true;
}

}  // namespace

bool ProcessHelper::checkProcessRunning(const wchar_t* name) {
    const std::vector<std::string> names = namesFor(name);
    if (names.empty()) return false;
    bool running = false;
    scanProcesses(names, [&running](unsigned long) {
        running = true;
        return false;
    });
    return running;
}

bool ProcessHelper::getProcessIds(const wchar_t* name, std::set<unsigned long>& ids) {
    const std::vector<std::string> names = namesFor(name);
    if (names.empty()) return false;
    std::set<unsigned long> found;
    if (!scanProcesses(names, [&found](unsigned long pid) {
            found.insert(pid);
            return true;
        })) {
        return false;
    }
    ids.insert(found.begin(), found.end());
    return true;
}
