// Records that hold a password, a derived key or a token leave nothing of it behind: not in the
// buffer a shorter new value reuses, not in the record's own bytes once it is destroyed.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <string>
#include <type_traits>
#include <vector>

#include "host/cipherkit/CryptUtil.h"
#include "host/datamodel/LoginInfo.h"
#include "host/datamodel/OAuthTokenInfo.h"
#include "host/datamodel/TokenInfo.h"

namespace {

bool contains(const char* bytes, size_t size, const std::string& secret) {
    return std::search(bytes, bytes + size, secret.begin(), secret.end()) != bytes + size;
}

// One secret member of one record kind: how to reach it in a record of that kind.
template <class Record>
struct SecretField {
    const char* name;
    std::function<std::string&(Record&)> field;
};

// Overwriting a long secret with a shorter one reuses its buffer; none of the old bytes may
// stay in it. Destroying a record whose secret sits in the record itself (a short text) leaves
// none of it in the record's bytes.
template <class Record>
void expectWiped(const SecretField<Record>& f) {
    SCOPED_TRACE(f.name);
    const std::string longSecret(48, 'S');
    Record target;
    f.field(target) = longSecret;
    const char* buffer = f.field(target).data();
    const size_t capacity = f.field(target).capacity();
    Record shorter;
    f.field(shorter) = "new";
    target = shorter;
    ASSERT_EQ(f.field(target), "new");
    ASSERT_EQ(f.field(target).data(), buffer) << "the buffer was not reused; nothing to look at";
    EXPECT_FALSE(contains(buffer, capacity + 1, "SSSS")) << "the old secret's tail stayed in the buffer";

    const std::string shortSecret = "pw-Q7!x";  // held inside the record's own bytes
    typename std::aligned_storage<sizeof(Record), alignof(Record)>::type storage;
    Record* record = new (&storage) Record();
    f.field(*record) = shortSecret;
    ASSERT_TRUE(contains(reinterpret_cast<const char*>(&storage), sizeof(Record), shortSecret));
    record->~Record();
    EXPECT_FALSE(contains(reinterpret_cast<const char*>(&storage), sizeof(Record), shortSecret))
        << "the destroyed record still holds its secret";
}

TEST(SecretWipeTest, PasswordsKeysAndTokensOfEveryKindAreWipedOnOverwriteAndDestruction) {
    expectWiped<Data::LoginInfo>({"login credential", [](Data::LoginInfo& r) -> std::string& { return r.credential; }});
    expectWiped<Data::LoginInfo>({"derived key", [](Data::LoginInfo& r) -> std::string& { return r.derivedKey; }});
    expectWiped<Data::TokenInfo>({"token", [](Data::TokenInfo& r) -> std::string& { return r.token; }});
    expectWiped<Data::OAuthTokenInfo>(
        {"OAuth first text", [](Data::OAuthTokenInfo& r) -> std::string& { return r.firstText; }});
    expectWiped<Data::OAuthTokenInfo>(
        {"OAuth second text", [](Data::OAuthTokenInfo& r) -> std::string& { return r.secondText; }});
    expectWiped<Data::OAuthTokenInfo>(
        {"OAuth fourth text", [](Data::OAuthTokenInfo& r) -> std::string& { return r.fourthText; }});
    expectWiped<Data::OAuthTokenInfo>(
        {"OAuth fifth text", [](Data::OAuthTokenInfo& r) -> std::string& { return r.fifthText; }});
}

TEST(SecretWipeTest, WipeAndAssignKeepTheTextsThatStay) {
    // A wiped text keeps its length, all of it zero bytes, and so does the room behind it.
    std::string secret(40, 'S');
    secret = "abc";
    const char* buffer = secret.data();
    const size_t capacity = secret.capacity();
    CryptUtil::SecureWipe(secret);
    EXPECT_EQ(secret, std::string(3, '\0'));
    EXPECT_FALSE(contains(buffer, capacity + 1, "S"));

    // Assigning to itself keeps the value; a moved-in value is taken whole.
    std::string token = "token-text-of-some-length";
    CryptUtil::SecureAssign(token, token);
    EXPECT_EQ(token, "token-text-of-some-length");
    std::string source = "short";
    CryptUtil::SecureAssign(token, std::move(source));
    EXPECT_EQ(token, "short");
    Data::TokenInfo record(3, "token-3", 99);
    Data::TokenInfo copy;
    copy = record;
    EXPECT_EQ(copy.token, "token-3");
    EXPECT_EQ(copy.id, 3u);
    EXPECT_EQ(copy.expiry, 99);
}

}  // namespace
