#pragma once

// What the avatar tests share: the host in a temporary folder with the avatar addresses
// pointing at a local HTTP server, the my-info and file-transfer fakes, and file helpers.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/filesystem.hpp>

#include <chrono>

#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "Manager/media/AvatarIdUtil.h"
#include "host/basekit/StringUtil.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "host/filesystem/PathHelper.h"
#include "host/filesystem/ZefPathHelper.h"
#include "host/platform/ZefPlatform.h"
#include "runtime/ObjectGetters.h"
#include "runtime/signal/NamedSignals.h"
#include "tests/host/filetransfer/ImageSamples.h"
#include "tests/support/HttpTestServer.h"
#include "tests/support/ManagerFakes.h"
#include "tests/support/SignalRecorder.h"
#include "tests/support/TaskSync.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestHost.h"

namespace AvatarTest {

using AvatarSig = void(uint64_t, std::wstring);
constexpr uint64_t kMyUid = 424242;
// How long the server holds a reply that a test must still find in flight after its own steps
// (a loaded sanitizer run takes a good part of a second for them). A probe transfer with the same
// delay, started afterwards, tells when the held replies would have come.
constexpr std::chrono::milliseconds kInFlight{2000};

inline std::wstring wide(const std::string& text) { return ZefUtils::Utf8ToWide(text); }
inline std::string narrow(const std::wstring& text) { return ZefUtils::WideToUtf8(text); }

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
inline void writeFile(const std::string& path, const std::string& data) {
    std::ofstream(path, std::ios::binary) << data;
}
inline bool isRegularFile(const std::string& path) {
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}
inline std::set<std::string> listDir(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : boost::filesystem::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
}

// A 32-byte name from a generator of bytes.
template <class F>
std::string nameOf(F byteAt) {
    std::string name(32, '\0');
    for (size_t i = 0; i < 32; ++i) name[i] = static_cast<char>(byteAt(i));
    return name;
}
// A new-style name that differs per `seed`.
inline std::string newStyleName(unsigned seed) {
    return nameOf([seed](size_t i) { return (seed * 31 + i * 7 + 1) & 0xFF; });
}

class AvatarFixture : public ::testing::Test {
protected:
    AvatarFixture() {
        ZefCore::AvatarIdUtil::forgetPackedAvatars();
        config()->setString(Config::Ids::kNamedAvatarUrlBase, server_.url("/named/"));
        config()->setString(Config::Ids::kSharedAvatarUrlBase, server_.url("/shared/"));
        config()->setString(Config::Ids::kSharedAvatarUrlPath, "path/");
        config()->setString(Config::Ids::kUserAvatarUrlBase, server_.url("/users/"));
        myInfoKey_ = ZefTest::registerFake<ZefTest::MyInfoManagerFake>(journal_, "", &myInfos_);
        helperKey_ = ZefTest::registerFake<ZefTest::FileTransHelperFake>(journal_, "", &helpers_);
        myInfoHeld_ = getMyInfoManager();
        helperHeld_ = getFileTransHelper();
        myInfos_.at(0)->myUid = kMyUid;
        recorder_.record<AvatarSig>("UserAvatarUpdated");
        recorder_.record<AvatarSig>("GroupAvatarUpdated");
    }
    ~AvatarFixture() override { ZefCore::AvatarIdUtil::forgetPackedAvatars(); }

    std::shared_ptr<Config::IZefConfig> config() { return host_.config(); }
    void setConnected(bool connected) { host_.host().platform()->setConnectionState(connected ? 3 : 1); }
    std::string cacheFolder() const { return narrow(ZefFile::ZefPathHelper::getAvatarCacheFolder()); }
    // Requests the server saw for `path`.
    size_t requestsFor(const std::string& path) const {
        size_t n = 0;
        for (const auto& request : server_.requests()) n += request.path == path;
        return n;
    }

    ZefTest::TestHost host_;
    NamedSignalHolder signals_ = createNamedSignals();
    ZefTest::HttpTestServer server_;
    ZefTest::Journal journal_;
    std::vector<ZefTest::MyInfoManagerFake*> myInfos_;
    std::vector<ZefTest::FileTransHelperFake*> helpers_;
    std::shared_ptr<void> myInfoKey_;
    std::shared_ptr<void> helperKey_;
    std::shared_ptr<ZefCore::IMyInfoManager> myInfoHeld_;
    std::shared_ptr<ZefCore::IFileTransHelper> helperHeld_;
    ZefTest::SignalRecorder recorder_;
};

}  // namespace AvatarTest
