#include "Manager/media/FileTransHelper.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/linkhub/ObjBase.h"
#include "runtime/ObjectGetters.h"
#include "host/linkhub/ObjBase.h"
#include "tests/support/LogCapture.h"
#include "tests/support/ManagerFakes.h"
#include "tests/support/TempDir.h"
#include "tests/support/TestHost.h"

namespace {

using FileSender::UserInfo;
using ZefCore::FileTransHelper;
using ZefTest::MyInfoManagerFake;
using ZefTest::SessionManagerFake;

template <size_t N>
void put(char (&field)[N], const std::string& text) {
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), text.size());
}

// The block as it must look, byte for byte, padding included.
UserInfo expectedBlock(uint64_t uid, const std::string& token) {
    UserInfo block;
    std::memset(&block, 0, sizeof(block));
    block.userID = uid;
    put(block.userToken, token);
    put(block.fixedText1, "4");
    block.fixedValue = 5;
    put(block.appVersion, "10000");
    put(block.fixedText2, "null");
    return block;
}

void expectBlock(const UserInfo& actual, uint64_t uid, const std::string& token) {
    const UserInfo expected = expectedBlock(uid, token);
    EXPECT_EQ(actual.userID, uid);
    EXPECT_EQ(std::string(actual.userToken), token);
    EXPECT_EQ(std::memcmp(&actual, &expected, sizeof(UserInfo)), 0) << "block differs beyond its texts";
}

class FileTransHelperTest : public ::testing::Test {
protected:
    // Registers the fakes and makes them, so a test can set them up before the adapter exists.
    void withMyInfo(uint64_t uid) {
        myInfoKey_ = ZefTest::registerFake<MyInfoManagerFake>(journal_, "", &myInfos_);
        myInfoHeld_ = ::getMyInfoManager();  // the registry keeps it while someone holds it
        ASSERT_TRUE(myInfoHeld_);
        ASSERT_EQ(myInfos_.size(), 1u);
        myInfos_[0]->myUid = uid;
    }
    void withSession(const std::string& token) {
        sessionKey_ = ZefTest::registerFake<SessionManagerFake>(journal_, "", &sessions_);
        sessionHeld_ = ::getSessionManager();
        ASSERT_TRUE(sessionHeld_);
        ASSERT_EQ(sessions_.size(), 1u);
        sessions_[0]->setSessionToken(token);
    }
    SessionManagerFake& session() { return *sessions_[0]; }
    MyInfoManagerFake& myInfo() { return *myInfos_[0]; }

    ZefTest::TestHost host_;
    ZefTest::Journal journal_;
    std::vector<MyInfoManagerFake*> myInfos_;
    std::vector<SessionManagerFake*> sessions_;
    std::shared_ptr<void> myInfoKey_;
    std::shared_ptr<void> sessionKey_;
    std::shared_ptr<ZefCore::IMyInfoManager> myInfoHeld_;
    std::shared_ptr<ZefCore::ISessionManager> sessionHeld_;
};

TEST_F(FileTransHelperTest, FillsTheBlockAndAsksForThisClientsToken) {
    withMyInfo(77);
    withSession("0123456789");
    ZefTest::LogCapture log;
    FileTransHelper helper;

    const UserInfo* user = helper.getUser();
    ASSERT_NE(user, nullptr);
    expectBlock(*user, 77, "0123456789");
    EXPECT_EQ(journal_.entries().back(), "Session.getSessionToken(0)");
    EXPECT_FALSE(log.contains("[VERIFY]")) << "nothing was missing";

    UserInfo copy;
    std::memset(&copy, 0xAB, sizeof(copy));
    helper.copyUser(copy);
    expectBlock(copy, 77, "0123456789");
    EXPECT_EQ(helper.getUser(), user) << "the block keeps its address";

    // For a transfer that sends no credentials: no token, and nobody asked for one.
    journal_.clear();
    std::memset(&copy, 0xAB, sizeof(copy));
    helper.copyUserWithoutToken(copy);
    expectBlock(copy, 77, "");
    EXPECT_TRUE(journal_.entries().empty());
    expectBlock(*user, 77, "0123456789");  // the adapter keeps its token
}

TEST_F(FileTransHelperTest, KeepsThePreviousTokenWhenNoneComes) {
    withMyInfo(77);
    withSession("first-token");
    FileTransHelper helper;
    expectBlock(*helper.getUser(), 77, "first-token");

    session().setSessionToken("");  // the session manager fails
    expectBlock(*helper.getUser(), 77, "first-token");

    session().setSessionToken("second");  // a shorter token leaves nothing of the old one
    expectBlock(*helper.getUser(), 77, "second");
}

TEST_F(FileTransHelperTest, RefusesATokenThatDoesNotFitItsField) {
    withMyInfo(77);
    withSession("old");
    FileTransHelper helper;
    expectBlock(*helper.getUser(), 77, "old");

    struct Case {
        size_t length;
        bool stored;
    };
    for (const Case& c : {Case{1024, false}, Case{5000, false}, Case{1023, true}}) {
        SCOPED_TRACE(c.length);
        ZefTest::LogCapture log;
        const std::string token(c.length, 'k');
        session().setSessionToken(token);
        UserInfo copy;
        helper.copyUser(copy);
        expectBlock(copy, 77, c.stored ? token : "old");
        const std::string line = "session_token_too_long|len=" + std::to_string(c.length);
        EXPECT_EQ(log.contains(line), !c.stored);
        EXPECT_FALSE(log.contains("kkkk")) << "the token is never logged";
        for (const auto& l : log.lines()) {
            if (l.message == line) {
                EXPECT_EQ(l.level, 2);
            }
        }
    }
}

TEST_F(FileTransHelperTest, FillsTheUserIdOnceItIsKnown) {
    withMyInfo(0);
    withSession("tok");
    ZefTest::LogCapture log;
    FileTransHelper helper;
    EXPECT_TRUE(log.contains("ZefCore::FileTransHelper::FileTransHelper@"));
    EXPECT_TRUE(log.contains("Failed to get my id"));

    expectBlock(*helper.getUser(), 0, "tok");
    myInfo().myUid = 55;
    expectBlock(*helper.getUser(), 55, "tok");

    // Known once, it is not asked for again.
    myInfo().myUid = 66;
    const size_t asked = journal_.entries().size();
    expectBlock(*helper.getUser(), 55, "tok");
    for (size_t i = asked; i < journal_.entries().size(); ++i) EXPECT_NE(journal_.entries()[i], "MyInfo.getMyUid");
}

TEST_F(FileTransHelperTest, GoesOnWithoutItsManagers) {
    ZefTest::LogCapture log;
    FileTransHelper helper;
    EXPECT_TRUE(log.contains("Failed to get my id"));

    const UserInfo* user = helper.getUser();
    ASSERT_NE(user, nullptr);
    expectBlock(*user, 0, "");
    EXPECT_TRUE(log.contains("Failed to get session manager"));
    for (const auto& l : log.lines()) {
        if (l.message.find("Failed to get") != std::string::npos) {
            EXPECT_EQ(l.tag, "[VERIFY]");
        }
    }
}

// Two callers copy the block while the token keeps changing: each copy holds one whole token.
TEST_F(FileTransHelperTest, CopiesSeeOnlyWholeTokens) {
    withMyInfo(77);
    const std::string a(600, 'a');
    const std::string b(900, 'b');
    const std::string c(7, 'c');
    withSession(a);
    FileTransHelper helper;

    std::atomic<bool> stop{false};
    std::atomic<int> torn{0};
    std::atomic<int> copies{0};
    auto reader = [&] {
        UserInfo copy;
        while (!stop.load()) {
            helper.copyUser(copy);
            const std::string token(copy.userToken, strnlen(copy.userToken, sizeof(copy.userToken)));
            if (token != a && token != b && token != c) ++torn;
            ++copies;
        }
    };
    std::thread r1(reader);
    std::thread r2(reader);
    const std::string tokens[] = {a, b, c};
    for (int i = 0; i < 3000; ++i) {
        session().setSessionToken(tokens[i % 3]);
        helper.getUser();  // a third caller rewriting the token
    }
    // Let both readers copy after the last change too.
    const int seen = copies.load();
    while (copies.load() < seen + 20) std::this_thread::yield();
    stop = true;
    r1.join();
    r2.join();
    EXPECT_EQ(torn.load(), 0);
    EXPECT_EQ(std::string(helper.getUser()->userToken), tokens[2999 % 3]);
}

}  // namespace

namespace {

// Without a host there is no application-version object: the version field stays empty.
TEST(FileTransHelperAlone, LeavesTheVersionEmptyWithoutTheVersionObject) {
    // Look-ups must not load the real module from the program's folder: its managers would stay
    // registered for the tests that run later in this process.
    ZefTest::TempDir noModules;
    Framework::GetObjBase()->setModuleFolder(noModules.path());
    struct Restore {
        ~Restore() { Framework::GetObjBase()->setModuleFolder(""); }
    } restore;
    ZefTest::LogCapture log;
    FileTransHelper helper;
    EXPECT_TRUE(log.contains("failed to get app version"));
    UserInfo copy;
    helper.copyUser(copy);
    EXPECT_EQ(copy.appVersion[0], '\0');
    EXPECT_EQ(std::string(copy.fixedText1), "4");
    EXPECT_EQ(copy.fixedValue, 5u);
    EXPECT_EQ(std::string(copy.fixedText2), "null");
    // Its look-ups of the module's managers loaded no second copy of the module, which this
    // program links already.
    for (const std::wstring& module : Framework::GetObjBase()->loadedModules()) EXPECT_NE(module, L"hubaddon.dll");
}

}  // namespace
