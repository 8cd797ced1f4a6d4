#include "host/cipherkit/CipherPayload.h"

#include <gtest/gtest.h>

#include <string>

#include "host/cipherkit/CryptUtil.h"
#include "schema/ZefData.pb.h"
#include "tests/support/LogCapture.h"

namespace {

const std::string kKey = "0123456789abcdef";

ZefData::ClientPacketHeader sampleHeader() {
    ZefData::ClientPacketHeader header;
    header.set_id(0x1122334455667788ull);
    header.set_cmd(256);
    header.set_err(0);
    header.set_server_time(1700000000u);
    return header;
}

TEST(CipherPayload, RoundTripsUnderStringAndWordKeys) {
    const ZefData::ClientPacketHeader header = sampleHeader();
    std::string cipher;
    ASSERT_TRUE(CryptUtil::EncryptPayload(header, kKey, cipher));
    EXPECT_EQ(cipher.size() % 8, 0u);
    EXPECT_EQ(cipher.find(header.SerializeAsString()), std::string::npos);

    ZefData::ClientPacketHeader back;
    ASSERT_TRUE(CryptUtil::DecryptPayload(cipher, kKey, back));
    EXPECT_EQ(back.SerializeAsString(), header.SerializeAsString());

    // The word form reads the same 16 octets as little-endian words.
    uint32_t words[4];
    ASSERT_TRUE(CryptUtil::XteaKeyFromBytes(kKey, words));
    ZefData::ClientPacketHeader viaWords;
    ASSERT_TRUE(CryptUtil::DecryptPayload(cipher, words, viaWords));
    EXPECT_EQ(viaWords.id(), header.id());

    // A longer key field: only its first 16 octets count.
    ZefData::ClientPacketHeader viaLong;
    ASSERT_TRUE(CryptUtil::DecryptPayload(cipher, kKey + "tail", viaLong));
    EXPECT_EQ(viaLong.cmd(), 256u);

    // An empty payload still makes one block, and reads back empty.
    ZefData::EmptyPacket empty;
    ASSERT_TRUE(CryptUtil::EncryptPayload(empty, kKey, cipher));
    EXPECT_EQ(cipher.size(), 8u);
    EXPECT_TRUE(CryptUtil::DecryptPayload(cipher, kKey, empty));
}

TEST(CipherPayload, UnknownFieldsTravelWithThePayload) {
    // Field 15 (varint 5) is not part of the header: it must survive the round trip.
    std::string wire = sampleHeader().SerializeAsString() + std::string("\x78\x05", 2);
    ZefData::ClientPacketHeader withUnknown;
    ASSERT_TRUE(withUnknown.ParseFromString(wire));
    std::string cipher;
    ASSERT_TRUE(CryptUtil::EncryptPayload(withUnknown, kKey, cipher));
    ZefData::ClientPacketHeader back;
    ASSERT_TRUE(CryptUtil::DecryptPayload(cipher, kKey, back));
    EXPECT_EQ(back.SerializeAsString(), wire);
}

TEST(CipherPayload, ShortKeysAreRefusedOnBothSides) {
    ZefTest::LogCapture log;
    const ZefData::ClientPacketHeader header = sampleHeader();
    std::string cipher = "stale";
    for (const std::string& key : {std::string(), std::string("short"), kKey.substr(0, 15)}) {
        EXPECT_FALSE(CryptUtil::EncryptPayload(header, key, cipher)) << key.size();
        EXPECT_TRUE(cipher.empty());
    }
    ASSERT_TRUE(CryptUtil::EncryptPayload(header, kKey, cipher));
    ZefData::ClientPacketHeader back = header;
    EXPECT_FALSE(CryptUtil::DecryptPayload(cipher, kKey.substr(0, 15), back));
    EXPECT_FALSE(back.has_id());  // left cleared, not half-read
    EXPECT_EQ(log.count("payload_key_refused|size="), 4u);
    const uint32_t* noKey = nullptr;
    EXPECT_FALSE(CryptUtil::EncryptPayload(header, noKey, cipher));
    EXPECT_FALSE(CryptUtil::DecryptPayload(cipher, noKey, back));
}

TEST(CipherPayload, DamagedCiphertextIsUnreadable) {
    const ZefData::ClientPacketHeader header = sampleHeader();
    std::string cipher;
    ASSERT_TRUE(CryptUtil::EncryptPayload(header, kKey, cipher));
    ZefData::ClientPacketHeader back;
    // Wrong key, truncated, odd length, empty, and every bit flip: either unreadable or a
    // payload that is not the one sent.
    EXPECT_FALSE(CryptUtil::DecryptPayload(cipher, "fedcba9876543210", back));
    EXPECT_FALSE(CryptUtil::DecryptPayload(cipher.substr(0, cipher.size() - 1), kKey, back));
    EXPECT_FALSE(CryptUtil::DecryptPayload(cipher.substr(0, cipher.size() - 8), kKey, back));
    EXPECT_FALSE(CryptUtil::DecryptPayload(std::string(), kKey, back));
    for (size_t bit = 0; bit < cipher.size() * 8; ++bit) {
        std::string damaged = cipher;
        damaged[bit / 8] = static_cast<char>(damaged[bit / 8] ^ (1 << (bit % 8)));
        const bool ok = CryptUtil::DecryptPayload(damaged, kKey, back);
        EXPECT_FALSE(ok && back.SerializeAsString() == header.SerializeAsString()) << bit;
    }
    // Deciphers fine but is not a message: a lone field tag without its value.
    uint32_t words[4];
    ASSERT_TRUE(CryptUtil::XteaKeyFromBytes(kKey, words));
    std::string notMessage;
    ASSERT_TRUE(CryptUtil::XteaCbcEncrypt(notMessage, std::string("\x10", 1), words));
    back = header;
    EXPECT_FALSE(CryptUtil::DecryptPayload(notMessage, kKey, back));
    EXPECT_FALSE(back.has_id());
}

}  // namespace
