/*
 * Answers each question about the machine through a replaceable provider. The free functions at
 * the end fetch the current one under a mutex and call it after the lock is released. The default
 * provider reads uname, sysconf, /proc and /sys/class/drm afresh on each call and caches nothing.
 */
#include "host/basekit/OsInfo.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <sstream>

#include <boost/filesystem.hpp>

#include "host/basekit/StringUtil.h"

namespace OsInfo {

namespace {

// A file that cannot be opened gives an empty line, so callers need no separate check for a
// missing one.
std::string readFirstLine(const boost::filesystem::path& path) {
    std::ifstream in(path.string());
    std::string line;
    std::getline(in, line);
    return line;
}

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos) return std::string();
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// The DRM device folders of the graphics cards ("card0", not connector folders like "card0-HDMI-A-1").
std::vector<boost::filesystem::path> drmCards() {
    std::vector<boost::filesystem::path> cards;
    boost::system::error_code ec;
    // The error_code forms keep a missing folder from throwing: the loop just ends and the list
    // stays as it is.
    for (boost::filesystem::directory_iterator it("/sys/class/drm", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind("card", 0) == 0 && name.find('-') == std::string::npos) cards.push_back(it->path());
    }
    // Directory order is unspecified, so sorting makes results repeatable. The order is by text:
    // "card10" comes before "card2".
    std::sort(cards.begin(), cards.end());
    return cards;
}

class SystemProvider : public Provider {
public:
    bool getCpuInfo(bool& is64Bit, unsigned& count, std::string& name) override {
        utsname u{};
        if (::uname(&u) != 0) return false;
        const std::string machine = u.machine;
        // A machine name outside this list is reported as not 64-bit, so a new architecture has to
        // be added here.
        is64Bit = machine == "x86_64" || machine == "aarch64" || machine == "ppc64le" || machine == "s390x" ||
                  machine == "riscv64";
        long n = ::sysconf(_SC_NPROCESSORS_ONLN);
        // sysconf gives -1 on failure; the count is then 1, never 0.
        count = n > 0 ? static_cast<unsigned>(n) : 1u;
        name.clear();
        std::ifstream in("/proc/cpuinfo");
        std::string line;
        while (std::getline(in, line)) {
            size_t colon = line.find(':');
            if (colon == std::string::npos) continue;
            const std::string key = trim(line.substr(0, colon));
            // The key naming the processor differs between architectures. The first of these with
            // a non-empty value wins, and if there is none the machine name stands in.
            if (key == "model name" || key == "Model" || key == "Hardware" || key == "cpu") {
                name = trim(line.substr(colon + 1));
                if (!name.empty()) break;
            }
        }
        if (name.empty()) name = machine;
        return true;
    }

    bool getMemorySize(uint64_t& bytes) override {
        std::ifstream in("/proc/meminfo");
        std::string key;
        unsigned long long kib = 0;
        std::string unit;
        // Takes three tokens at a time: "MemTotal: 16384000 kB" gives 16384000 * 1024 =
        // 16777216000 bytes. The cast comes first so that the product is computed in 64 bits.
        while (in >> key >> kib >> unit) {
            if (key == "MemTotal:") {
                bytes = static_cast<uint64_t>(kib) * 1024u;
                return true;
            }
        }
        return false;
    }

    bool getDirectXVersion(unsigned&) override { return false; }

    VersionInfo getOsVersion() override {
        VersionInfo v;
        utsname u{};
        if (::uname(&u) != 0) return v;
        // "6.1.0-18-amd64": the leading dotted numbers.
        unsigned parts[4] = {0, 0, 0, 0};
        // Parsing stops at the first mismatch and leaves the rest 0: "6.1-rc3" gives 6, 1 and 0.
        std::sscanf(u.release, "%u.%u.%u", &parts[0], &parts[1], &parts[2]);
        v.major = parts[0];
        v.minor = parts[1];
        v.build = parts[2];
        return v;
    }

    bool getScreenInfo(std::vector<std::pair<int32_t, int32_t>>& screens) override {
        screens.clear();
        boost::system::error_code ec;
        std::vector<boost::filesystem::path> connectors;
        for (boost::filesystem::directory_iterator it("/sys/class/drm", ec), end; !ec && it != end; it.increment(ec)) {
            const std::string name = it->path().filename().string();
            // The reverse of the test in drmCards: here a hyphen is required, since displays hang
            // off connector folders.
            if (name.rfind("card", 0) == 0 && name.find('-') != std::string::npos) connectors.push_back(it->path());
        }
        std::sort(connectors.begin(), connectors.end());
        for (const auto& c : connectors) {
            if (trim(readFirstLine(c / "status")) != "connected") continue;
            int w = 0, h = 0;
            // Uses the first mode listed, so "1920x1080" gives 1920 and 1080. A connected output
            // with no modes listed is left out.
            if (std::sscanf(readFirstLine(c / "modes").c_str(), "%dx%d", &w, &h) == 2 && w > 0 && h > 0) {
                screens.emplace_back(w, h);
            }
        }
        return !screens.empty();
    }

    bool getGraphicAdapterInfo(std::vector<std::wstring>& adapters) override {
        adapters.clear();
        for (const auto& card : drmCards()) {
            std::ifstream in((card / "device" / "uevent").string());
            std::string line, driver, pciId;
            while (std::getline(in, line)) {
                // Both prefixes are 7 characters long, hence substr(7). DRIVER=i915 with
                // PCI_ID=8086:3E92 ends up as "i915 (8086:3E92)".
                if (line.rfind("DRIVER=", 0) == 0) driver = line.substr(7);
                if (line.rfind("PCI_ID=", 0) == 0) pciId = line.substr(7);
            }
            // A device that states neither value has nothing to show and is skipped; one with only
            // an id is listed as "unknown" plus that id.
            if (driver.empty() && pciId.empty()) continue;
            std::string name = driver.empty() ? std::string("unknown") : driver;
            if (!pciId.empty()) name += " (" + pciId + ")";
            adapters.push_back(ZefUtils::Utf8ToWide(name));
        }
        return !adapters.empty();
    }

    bool getDedicatedGPUMemory(int64_t& bytes) override {
        for (const auto& card : drmCards()) {
            // Not every driver offers this file. A card without it, or with a value that is not
            // positive, is passed over; the first usable card answers alone, and sizes are not
            // added up.
            const std::string text = trim(readFirstLine(card / "device" / "mem_info_vram_total"));
            if (text.empty()) continue;
            long long value = 0;
            if (std::sscanf(text.c_str(), "%lld", &value) == 1 && value > 0) {
                bytes = value;
                return true;
            }
        }
        return false;
    }
};

std::mutex g_mutex;
std::shared_ptr<Provider> g_provider;

// Returns a copy of the pointer, so a provider replaced by setProvider in the middle of a call
// lives until that call returns. The system's provider is made here on first need.
std::shared_ptr<Provider> provider() {
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_provider) g_provider = std::make_shared<SystemProvider>();
    return g_provider;
}

}  // namespace

void setProvider(std::shared_ptr<Provider> p) {
    std::lock_guard<std::mutex> lock(g_mutex);
    // A null pointer is simply stored; the next call to provider() then makes a new
    // SystemProvider.
    g_provider = std::move(p);
}

// Each of these fetches the provider anew, so two calls in a row can be answered by different
// ones.
bool getCpuInfo(bool& is64Bit, unsigned& count, std::string& name) { return provider()->getCpuInfo(is64Bit, count, name); }
bool getMemorySize(uint64_t& bytes) { return provider()->getMemorySize(bytes); }
bool getDirectXVersion(unsigned& version) { return provider()->getDirectXVersion(version); }
VersionInfo getOsVersion() { return provider()->getOsVersion(); }
bool getScreenInfo(std::vector<std::pair<int32_t, int32_t>>& screens) { return provider()->getScreenInfo(screens); }
bool getGraphicAdapterInfo(std::vector<std::wstring>& adapters) { return provider()->getGraphicAdapterInfo(adapters); }
bool getDedicatedGPUMemory(int64_t& bytes) { return provider()->getDedicatedGPUMemory(bytes); }

}  // namespace OsInfo
