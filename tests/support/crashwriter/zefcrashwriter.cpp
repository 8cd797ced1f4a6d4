// zefcrashwriter DATA_DIR FIRST COUNT: sets the host up in DATA_DIR and commits the numbered
// values FIRST .. FIRST+COUNT-1, each in the configuration store and in the database (a sealed
// login and a history entry), printing "committed N" once a value is in both. The crash tests
// kill it at a random moment and check that the next start finds every value it reported.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "host/config/IZefConfig.h"
#include "host/database/DatabaseManager.h"
#include "host/datamodel/LoginHistoryInfo.h"
#include "host/datamodel/LoginInfo.h"
#include "host/linkhub/Keys.h"
#include "host/linkhub/ObjBase.h"
#include "host/setup/HostSetup.h"
#include "tests/support/crashwriter/CrashValues.h"

namespace {

// One write per line, so that a line is whole whenever the process dies.
void say(const std::string& line) {
    const std::string text = line + "\n";
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n <= 0) return;
        done += static_cast<size_t>(n);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: zefcrashwriter DATA_DIR FIRST COUNT\n");
        return 2;
    }
    const std::string dataDir = argv[1];
    const uint64_t first = std::strtoull(argv[2], nullptr, 10);
    const uint64_t count = std::strtoull(argv[3], nullptr, 10);

    ZefHost::HostOptions options;
    options.dataDir = dataDir;
    options.moduleDir = dataDir;
    options.voiceBackend = ZefVoice::VoiceBackend::Simulated;
    ZefHost::HostSetup host;
    say("starting");
    std::string error;
    if (!host.start(options, &error)) {
        std::fprintf(stderr, "zefcrashwriter: %s\n", error.c_str());
        return 1;
    }
    auto config = Framework::GetObjBase()->getObject<Config::IZefConfig>(Keys::kConfig);
    std::shared_ptr<Database::DatabaseManager> db = host.databaseManager();
    if (!config || !db) {
        std::fprintf(stderr, "zefcrashwriter: no %s\n", config ? "database" : "configuration store");
        return 1;
    }
    say("started");
    for (uint64_t n = first; n < first + count; ++n) {
        Data::LoginInfo login;
        login.uid = n;
        login.account = ZefTest::crashAccount(n);
        login.credential = ZefTest::crashCredential(n);
        const bool ok = config->setInt(ZefTest::crashConfigId(n), static_cast<int32_t>(n)) &&
                        db->saveLoginInfo(login) && db->addLoginHistory(Data::LoginHistoryInfo(n, 0, n));
        if (!ok) {
            std::fprintf(stderr, "zefcrashwriter: value %llu not stored\n", static_cast<unsigned long long>(n));
            return 1;
        }
        say("committed " + std::to_string(n));
    }
    host.stop();
    say("done");
    return 0;
}
