#include "host/basekit/ProcessHelper.h"

#include <dirent.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <iterator>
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

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::string();
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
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

}  // namespace

bool ProcessHelper::checkProcessRunning(const wchar_t* name) {
    if (!name) return false;
    const std::string full = ZefUtils::WideToUtf8(name);
    if (full.empty() || full.find('/') != std::string::npos) return false;
    std::vector<std::string> names{full};
    if (endsWithExe(full)) {
        const std::string stem = full.substr(0, full.size() - 4);
        if (stem.empty()) return false;
        names.push_back(stem);
    }

    std::unique_ptr<DIR, int (*)(DIR*)> proc(::opendir("/proc"), &::closedir);
    if (!proc) return false;
    while (const dirent* entry = ::readdir(proc.get())) {
        if (!isPid(entry->d_name)) continue;
        if (matches(std::string("/proc/") + entry->d_name, names)) return true;
    }
    return false;
}
