/*
 * Checks what a login record holds after its default constructor and after the one that takes
 * credentials, and that copying, assigning and moving keep its texts right. Callers that build on
 * a fresh record rely on these defaults, so a changed default has to be changed here too. Each
 * test builds its own records and shares no state with the others.
 */
#include <gtest/gtest.h>

#include <string>

#include "host/datamodel/LoginInfo.h"

namespace {

TEST(LoginInfoTest, DefaultRecordSignsInWithTypedPasswordAndOnlineStatus) {
    const Data::LoginInfo info;
    EXPECT_EQ(info.loginType, 0u);
    // This and status are the two numeric defaults that are not zero, so a record that is merely
    // zeroed would fail here.
    EXPECT_EQ(info.loginParam1, 1u);
    EXPECT_EQ(info.loginParam2, 0u);
    EXPECT_EQ(info.tokenId, 0u);
    EXPECT_EQ(info.uid, 0u);
    EXPECT_EQ(info.loginTime, 0u);
    EXPECT_EQ(info.tokenExpiry, 0);
    EXPECT_EQ(info.options, 0u);
    EXPECT_EQ(info.loginMode, 0u);
    EXPECT_EQ(info.status, 0x220Au);
    for (const std::string* s : {&info.account, &info.credential, &info.derivedKey, &info.avatarName,
                                 &info.captchaKey, &info.captchaAnswer}) {
        EXPECT_TRUE(s->empty());
    }
}

TEST(LoginInfoTest, CredentialConstructorTakesTokenIdAndCaptchaOnlyWhenGiven) {
    struct Case {
        const char* account;
        uint64_t tokenId;
        const char* captcha;
        uint64_t wantTokenId;
        const char* wantCaptcha;
    } cases[] = {
        {"alice", 0, "", 0, ""},
        {"alice", 77, "", 77, ""},
        {"alice", 0, "x7Q", 0, "x7Q"},
        {"123456", 9, "ab", 9, "ab"},  // digits in the account never become the uid
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.account) + "/" + std::to_string(c.tokenId) + "/" + c.captcha);
        // The third and fourth arguments are login mode and status; 5 and 0x1234 differ so that a
        // swap of the two is caught.
        const Data::LoginInfo info(c.account, "stored-credential", 5, 0x1234, c.tokenId, c.captcha);
        EXPECT_EQ(info.loginType, 1u);
        EXPECT_EQ(info.loginParam1, 0u);
        EXPECT_EQ(info.loginParam2, 0u);
        EXPECT_EQ(info.account, c.account);
        EXPECT_EQ(info.credential, "stored-credential");
        EXPECT_EQ(info.loginMode, 5u);
        EXPECT_EQ(info.status, 0x1234u);
        EXPECT_EQ(info.tokenId, c.wantTokenId);
        EXPECT_EQ(info.captchaAnswer, c.wantCaptcha);
        EXPECT_EQ(info.uid, 0u);
        EXPECT_EQ(info.options, 0u);
        EXPECT_EQ(info.tokenExpiry, 0);
        EXPECT_TRUE(info.derivedKey.empty());
        EXPECT_TRUE(info.captchaKey.empty());
        EXPECT_TRUE(info.avatarName.empty());
    }
}

TEST(LoginInfoTest, ChangedCopyLeavesItsSourceIntact) {
    Data::LoginInfo source("alice", "secret", 1, 0x220A, 5, "cap");
    source.uid = 42;
    // Long enough that common string implementations keep it outside the record, while the short
    // texts stay inside.
    source.derivedKey = std::string(32, '\x11');
    source.avatarName = "avatar";
    source.options = 0x5;

    Data::LoginInfo copy(source);
    Data::LoginInfo assigned;
    assigned = source;
    for (Data::LoginInfo* changed : {&copy, &assigned}) {
        changed->account += "-changed";
        // Writing one character in place, unlike assigning a new text, would show through in the
        // source if both records shared a buffer.
        changed->credential[0] = 'X';
        changed->derivedKey[0] = '\x22';
        changed->avatarName.clear();
        changed->uid = 7;
        changed->options = 0;
    }
    EXPECT_EQ(source.account, "alice");
    EXPECT_EQ(source.credential, "secret");
    EXPECT_EQ(source.derivedKey, std::string(32, '\x11'));
    EXPECT_EQ(source.avatarName, "avatar");
    EXPECT_EQ(source.uid, 42u);
    EXPECT_EQ(source.options, 0x5u);
    EXPECT_EQ(copy.credential, "Xecret");
}

TEST(LoginInfoTest, MovedRecordKeepsItsCredential) {
    // The credential is moved twice, by construction and then by assignment. Only the receiving
    // record is checked, since a moved-from string has no promised value.
    Data::LoginInfo source("alice", "secret-credential-longer-than-small-buffer", 1, 0x220A, 0, "");
    Data::LoginInfo moved(std::move(source));
    EXPECT_EQ(moved.credential, "secret-credential-longer-than-small-buffer");
    Data::LoginInfo target;
    target = std::move(moved);
    EXPECT_EQ(target.credential, "secret-credential-longer-than-small-buffer");
}

}  // namespace
