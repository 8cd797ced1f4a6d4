#include "host/cipherkit/CryptUtil.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/LogCapture.h"
#include "tests/support/TempDir.h"

namespace {

std::string fromHex(const std::string& hex) {
    std::string out;
    EXPECT_TRUE(CryptUtil::HexDecode(hex, out)) << hex;
    return out;
}

std::string toHex(const std::string& bytes) { return CryptUtil::HexEncode(bytes, false); }

std::string blockBytes(const uint32_t v[2]) {
    unsigned char b[8];
    for (int w = 0; w < 2; ++w) {
        for (int i = 0; i < 4; ++i) b[4 * w + i] = static_cast<unsigned char>(v[w] >> (24 - 8 * i));
    }
    return std::string(reinterpret_cast<char*>(b), 8);
}

// Published XTEA vectors (32 cycles), quoted with the key as four big-endian words as they are
// usually printed. Each was re-checked with a separate few-line Python transcription of the
// reference encipher routine (Needham and Wheeler) before it went in here.
struct XteaVector {
    uint32_t key[4];
    uint32_t plain[2];
    uint32_t cipher[2];
};

const XteaVector kXteaVectors[] = {
    {{0x00010203, 0x04050607, 0x08090a0b, 0x0c0d0e0f}, {0x41424344, 0x45464748}, {0x497df3d0, 0x72612cb5}},
    {{0x00010203, 0x04050607, 0x08090a0b, 0x0c0d0e0f}, {0x41414141, 0x41414141}, {0xe78f2d13, 0x744341d8}},
    {{0x00010203, 0x04050607, 0x08090a0b, 0x0c0d0e0f}, {0x5a5b6e27, 0x8948d77f}, {0x41414141, 0x41414141}},
    {{0, 0, 0, 0}, {0x41424344, 0x45464748}, {0xa0390589, 0xf8b8efa5}},
    {{0, 0, 0, 0}, {0x41414141, 0x41414141}, {0xed23375a, 0x821a8c2d}},
    {{0, 0, 0, 0}, {0x70e1225d, 0x6e4e7655}, {0x41414141, 0x41414141}},
    {{0, 0, 0, 0}, {0, 0}, {0xdee9d4d8, 0xf7131ed9}},
};

TEST(Xtea, PublishedVectorsEncipherAndDecipher) {
    for (const XteaVector& v : kXteaVectors) {
        uint32_t block[2] = {v.plain[0], v.plain[1]};
        CryptUtil::XteaEncryptBlock(block, v.key);
        EXPECT_EQ(block[0], v.cipher[0]);
        EXPECT_EQ(block[1], v.cipher[1]);
        CryptUtil::XteaDecryptBlock(block, v.key);
        EXPECT_EQ(block[0], v.plain[0]);
        EXPECT_EQ(block[1], v.plain[1]);
    }
}

TEST(Xtea, KeyOctetsAreLittleEndianWordsAndBlocksBigEndian) {
    // The octets 00 01 .. 0f read as our key: each word least significant byte first.
    const std::string keyBytes = fromHex("000102030405060708090a0b0c0d0e0f");
    uint32_t key[4];
    ASSERT_TRUE(CryptUtil::XteaKeyFromBytes(keyBytes, key));
    EXPECT_EQ(key[0], 0x03020100u);
    EXPECT_EQ(key[3], 0x0f0e0d0cu);
    EXPECT_EQ(CryptUtil::XteaKeyToBytes(key), keyBytes);
    EXPECT_FALSE(CryptUtil::XteaKeyFromBytes(keyBytes.substr(0, 15), key));

    // The first published vector, its key given as octets in our order: the block "ABCDEFGH"
    // travels as two big-endian words, so one CBC block (zero IV) must match the vector.
    const std::string published = fromHex("03020100070605040b0a09080f0e0d0c");
    ASSERT_TRUE(CryptUtil::XteaKeyFromBytes(published, key));
    std::string cipher;
    ASSERT_TRUE(CryptUtil::XteaCbcEncrypt(cipher, "ABCDEFGH", key));
    ASSERT_EQ(cipher.size(), 16u);  // the block and a whole padding block
    EXPECT_EQ(toHex(cipher.substr(0, 8)), "497df3d072612cb5");
    uint32_t expected[2] = {0x497df3d0, 0x72612cb5};
    EXPECT_EQ(cipher.substr(0, 8), blockBytes(expected));
}

TEST(XteaCbc, MatchesIndependentReference) {
    // CBC, zero IV, PKCS#7, octet key 00..0f; outputs from the same Python transcription.
    uint32_t key[4];
    ASSERT_TRUE(CryptUtil::XteaKeyFromBytes(fromHex("000102030405060708090a0b0c0d0e0f"), key));
    std::string cipher;
    ASSERT_TRUE(CryptUtil::XteaCbcEncrypt(cipher, "The quick brown fox", key));
    EXPECT_EQ(toHex(cipher), "181ef55956c467136e1a3b3f128462ec5a92805b703185a6");
    ASSERT_TRUE(CryptUtil::XteaCbcEncrypt(cipher, "", key));
    EXPECT_EQ(toHex(cipher), "b7aad90cc0c366bd");
}

TEST(XteaCbc, RoundTripsEveryLengthUpTo40) {
    const uint32_t key[4] = {0x01234567, 0x89abcdef, 0xfedcba98, 0x76543210};
    for (size_t n = 0; n <= 40; ++n) {
        std::string plain;
        for (size_t i = 0; i < n; ++i) plain.push_back(static_cast<char>(i * 37 + n));
        std::string cipher, back;
        ASSERT_TRUE(CryptUtil::XteaCbcEncrypt(cipher, plain, key));
        EXPECT_EQ(cipher.size(), (n / 8 + 1) * 8) << n;
        ASSERT_TRUE(CryptUtil::XteaCbcDecrypt(back, cipher, key)) << n;
        EXPECT_EQ(back, plain) << n;
        // In place, too.
        std::string same = plain;
        ASSERT_TRUE(CryptUtil::XteaCbcEncrypt(same, same, key));
        EXPECT_EQ(same, cipher);
        ASSERT_TRUE(CryptUtil::XteaCbcDecrypt(same, same, key));
        EXPECT_EQ(same, plain);
    }
}

TEST(XteaCbc, DamagedInputFailsCleanly) {
    const uint32_t key[4] = {1, 2, 3, 4};
    const std::string plain = "twenty-seven bytes of text!";  // padded with five 0x05
    std::string cipher, out = "stale";
    ASSERT_TRUE(CryptUtil::XteaCbcEncrypt(cipher, plain, key));
    ASSERT_EQ(cipher.size(), 32u);

    // Every truncation that is not a positive multiple of 8 is refused outright.
    for (size_t len = 0; len < cipher.size(); ++len) {
        if (len != 0 && len % 8 == 0) continue;
        EXPECT_FALSE(CryptUtil::XteaCbcDecrypt(out, cipher.substr(0, len), key)) << len;
        EXPECT_TRUE(out.empty());
    }
    // Extra bytes that break the length; no key.
    EXPECT_FALSE(CryptUtil::XteaCbcDecrypt(out, cipher + "x", key));
    EXPECT_FALSE(CryptUtil::XteaCbcDecrypt(out, cipher, nullptr));

    // Every single-bit flip. CBC carries no checksum, so a flip can still decipher, but never to
    // the original text. A flip in the second-last block flips the same bit of the last
    // plaintext block: on one of the first four padding bytes that always breaks the padding.
    for (size_t bit = 0; bit < cipher.size() * 8; ++bit) {
        std::string damaged = cipher;
        damaged[bit / 8] = static_cast<char>(damaged[bit / 8] ^ (1 << (bit % 8)));
        const bool ok = CryptUtil::XteaCbcDecrypt(out, damaged, key);
        EXPECT_FALSE(ok && out == plain) << bit;
        if (bit / 8 >= 19 && bit / 8 <= 22) {
            EXPECT_FALSE(ok) << bit;
        }
    }

    // A block whose padding byte is 0 or above 8, or whose padding bytes disagree.
    for (const std::string& padded : {std::string("1234567\x00", 8), std::string("1234567\x09"),
                                      std::string("12345\x02\x03\x03")}) {
        // Encipher a raw block by hand so the plaintext padding is exactly this.
        uint32_t v[2];
        const unsigned char* p = reinterpret_cast<const unsigned char*>(padded.data());
        v[0] = (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3];
        v[1] = (uint32_t(p[4]) << 24) | (uint32_t(p[5]) << 16) | (uint32_t(p[6]) << 8) | p[7];
        CryptUtil::XteaEncryptBlock(v, key);
        EXPECT_FALSE(CryptUtil::XteaCbcDecrypt(out, blockBytes(v), key));
    }
}

TEST(Hex, RoundTripsInBothCases) {
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
    const std::string upper = CryptUtil::HexEncode(all, true);
    const std::string lower = CryptUtil::HexEncode(all, false);
    EXPECT_EQ(upper.substr(0, 8), "00010203");
    EXPECT_EQ(upper.substr(upper.size() - 6), "FDFEFF");
    EXPECT_EQ(lower.substr(lower.size() - 6), "fdfeff");
    std::string back;
    ASSERT_TRUE(CryptUtil::HexDecode(upper, back));
    EXPECT_EQ(back, all);
    ASSERT_TRUE(CryptUtil::HexDecode(lower, back));
    EXPECT_EQ(back, all);
    ASSERT_TRUE(CryptUtil::HexDecode("aB0f", back));
    EXPECT_EQ(back, "\xab\x0f");
    EXPECT_EQ(CryptUtil::HexEncode(nullptr, 0, true), "");
}

TEST(Hex, RefusesWhatIsNotHexAndLeavesTheOutputAlone) {
    const std::vector<std::string> refused = {"abc", "0g", "zz", "12 4", "0x12", std::string("1\0", 2), "+1", "\xff\xfe"};
    for (const std::string& text : refused) {
        char out[4] = {'k', 'e', 'e', 'p'};
        EXPECT_FALSE(CryptUtil::HexDecode(text.data(), static_cast<int>(text.size()), out)) << text;
        EXPECT_EQ(std::string(out, 4), "keep") << text;
        std::string s = "keep";
        EXPECT_FALSE(CryptUtil::HexDecode(text, s));
        EXPECT_EQ(s, "keep");
    }
    char out[2];
    EXPECT_FALSE(CryptUtil::HexDecode("00", -2, out));
    EXPECT_FALSE(CryptUtil::HexDecode(nullptr, 2, out));
    EXPECT_TRUE(CryptUtil::HexDecode("", 0, out));
}

TEST(Random, KeysAreFreshEachTime) {
    uint32_t a[4], b[4];
    ASSERT_TRUE(CryptUtil::GenerateRandomXteaKey(a));
    ASSERT_TRUE(CryptUtil::GenerateRandomXteaKey(b));
    EXPECT_NE(std::memcmp(a, b, sizeof(a)), 0);
    EXPECT_FALSE(CryptUtil::GenerateRandomXteaKey(nullptr));
}

TEST(Random, RandIsNonNegativeAndCoversTheWholeRange) {
    // The reconnect delay and the captcha key take r mod n of these values: a negative value or
    // a narrow range would skew both.
    std::vector<int> residues(16, 0);
    bool high = false;
    for (int i = 0; i < 4000; ++i) {
        const int r = CryptUtil::rand();
        ASSERT_GE(r, 0);
        ++residues[r % 16];
        high = high || r >= (1 << 30);
    }
    for (int n : residues) EXPECT_GT(n, 100);
    EXPECT_TRUE(high);
}

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(CryptUtil::HexEncode(CryptUtil::Sha256(std::string()), false),
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(CryptUtil::HexEncode(CryptUtil::Sha256(std::string("abc")), true),
              "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD");
}

// ---- Data files ----

class DataFile : public ::testing::Test {
protected:
    void SetUp() override { CryptUtil::clearDataFileKey(); }
    void TearDown() override { CryptUtil::clearDataFileKey(); }

    static std::string keyBytes() { return std::string("0123456789abcdef"); }
    static std::string text() {
        std::string t = "<datafile>";
        for (int i = 0; i < 200; ++i) t += "<item id=\"" + std::to_string(i) + "\"/>";
        return t + "</datafile>";
    }
};

TEST_F(DataFile, EncodedFileDecodesUnderTheSameKeyOnly) {
    ASSERT_TRUE(CryptUtil::setDataFileKey(keyBytes()));
    std::string encoded, decoded;
    ASSERT_TRUE(CryptUtil::TEACompressAndEncrypt(text(), encoded));
    EXPECT_LT(encoded.size(), text().size());  // it was compressed
    EXPECT_EQ(encoded.size() % 8, 0u);
    ASSERT_TRUE(CryptUtil::TEADecryptAndUncompress(encoded, decoded));
    EXPECT_EQ(decoded, text());

    ASSERT_TRUE(CryptUtil::setDataFileKey("fedcba9876543210"));
    EXPECT_FALSE(CryptUtil::TEADecryptAndUncompress(encoded, decoded));
    EXPECT_TRUE(decoded.empty());
}

TEST_F(DataFile, WithoutAKeyNothingDecodesAndTheLogSaysWhy) {
    ZefTest::LogCapture log;
    std::string out = "stale";
    EXPECT_FALSE(CryptUtil::hasDataFileKey());
    EXPECT_FALSE(CryptUtil::TEADecryptAndUncompress(std::string(16, 'x'), out));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(log.contains("decode_datafile_failed|reason=no_key"));
    EXPECT_FALSE(CryptUtil::TEACompressAndEncrypt(text(), out));
    EXPECT_TRUE(log.contains("encode_datafile_failed|reason=no_key"));
}

TEST_F(DataFile, UndecodableInputIsRefused) {
    ASSERT_TRUE(CryptUtil::setDataFileKey(keyBytes()));
    uint32_t key[4];
    ASSERT_TRUE(CryptUtil::XteaKeyFromBytes(keyBytes(), key));
    std::string encoded, out;
    ASSERT_TRUE(CryptUtil::TEACompressAndEncrypt(text(), encoded));
    // Enciphered but not a zlib stream; a stream cut short; a stream with bytes after its end.
    std::string notZlib, cut, trailing, inflated;
    ASSERT_TRUE(CryptUtil::XteaCbcEncrypt(notZlib, text(), key));
    ASSERT_TRUE(CryptUtil::XteaCbcDecrypt(inflated, encoded, key));
    ASSERT_TRUE(CryptUtil::XteaCbcEncrypt(cut, inflated.substr(0, inflated.size() - 5), key));
    ASSERT_TRUE(CryptUtil::XteaCbcEncrypt(trailing, inflated + "xyz", key));
    const std::vector<std::string> inputs = {text(),  "", "abc", encoded.substr(0, encoded.size() - 8),
                                             notZlib, cut, trailing};
    for (const std::string& in : inputs) {
        out = "stale";
        EXPECT_FALSE(CryptUtil::TEADecryptAndUncompress(in, out)) << in.size();
        EXPECT_TRUE(out.empty());
    }
    EXPECT_FALSE(CryptUtil::TEADecryptAndUncompress(nullptr, 8, out));
    EXPECT_FALSE(CryptUtil::TEADecryptAndUncompress(reinterpret_cast<const unsigned char*>(encoded.data()), -1, out));
}

TEST_F(DataFile, OutputIsCapped) {
    uint32_t key[4];
    ASSERT_TRUE(CryptUtil::XteaKeyFromBytes(keyBytes(), key));
    const std::string zeros(100000, '\0');
    std::string encoded, out;
    ASSERT_TRUE(CryptUtil::TEACompressAndEncrypt(zeros, key, encoded));
    const auto* in = reinterpret_cast<const unsigned char*>(encoded.data());
    const int len = static_cast<int>(encoded.size());
    ZefTest::LogCapture log;
    EXPECT_FALSE(CryptUtil::TEADecryptAndUncompress(in, len, key, out, zeros.size() - 1));
    EXPECT_TRUE(out.empty());
    EXPECT_TRUE(log.contains("decode_datafile_failed|reason=too_large"));
    ASSERT_TRUE(CryptUtil::TEADecryptAndUncompress(in, len, key, out, zeros.size()));
    EXPECT_EQ(out, zeros);
    // The encoder refuses what the decoder would refuse.
    EXPECT_FALSE(CryptUtil::TEACompressAndEncrypt(std::string(CryptUtil::kDataFileMaxBytes + 1, 'a'), key, out));
}

TEST_F(DataFile, KeySettingRefusesShortOrMalformedKeysAndKeepsTheOldOne) {
    ASSERT_TRUE(CryptUtil::setDataFileKey(keyBytes()));
    std::string encoded, out;
    ASSERT_TRUE(CryptUtil::TEACompressAndEncrypt(text(), encoded));

    EXPECT_FALSE(CryptUtil::setDataFileKey(keyBytes().substr(0, 15)));
    EXPECT_FALSE(CryptUtil::setDataFileKeyHex("0011"));
    EXPECT_FALSE(CryptUtil::setDataFileKeyHex(std::string(31, 'a') + "g"));
    EXPECT_TRUE(CryptUtil::TEADecryptAndUncompress(encoded, out));  // still the first key

    // Hex form: the same key as 32 digits with blanks around it.
    EXPECT_TRUE(CryptUtil::setDataFileKeyHex("  " + CryptUtil::HexEncode(keyBytes(), false) + "\n"));
    EXPECT_TRUE(CryptUtil::TEADecryptAndUncompress(encoded, out));
    CryptUtil::clearDataFileKey();
    EXPECT_FALSE(CryptUtil::hasDataFileKey());
    EXPECT_FALSE(CryptUtil::TEADecryptAndUncompress(encoded, out));
}

TEST_F(DataFile, KeyFileLoadsAndNeverShowsTheKey) {
    ZefTest::TempDir dir;
    const std::string hex = CryptUtil::HexEncode(keyBytes(), true);
    auto write = [&](const std::string& name, const std::string& content, mode_t mode) {
        std::ofstream(dir.file(name)) << content;
        ::chmod(dir.file(name).c_str(), mode);
        return dir.file(name);
    };
    ZefTest::LogCapture log;
    // Refused with the path and the reason; a file group or others may read or write is no
    // secret of this machine, as with the password file.
    struct Refused {
        std::string path;
        const char* reason;
    } refused[] = {
        {dir.file("missing.key"), "cannot read"},
        {write("short.key", hex.substr(2), 0600), "32 hex digits"},
        {dir.path(), "cannot read"},
        {write("group.key", hex, 0640), "group or others (mode 0640)"},
        {write("open.key", hex, 0644), "group or others (mode 0644)"},
        {write("writable.key", hex, 0602), "group or others (mode 0602)"},
    };
    for (const Refused& r : refused) {
        SCOPED_TRACE(r.path);
        std::string error;
        EXPECT_FALSE(CryptUtil::loadDataFileKeyFile(r.path, &error));
        EXPECT_NE(error.find(r.path), std::string::npos) << error;
        EXPECT_NE(error.find(r.reason), std::string::npos) << error;
        EXPECT_FALSE(CryptUtil::hasDataFileKey());
    }

    std::string error;
    ASSERT_TRUE(CryptUtil::loadDataFileKeyFile(write("good.key", hex + "\n", 0600), &error)) << error;
    EXPECT_TRUE(CryptUtil::hasDataFileKey());

    std::string encoded, out;
    ASSERT_TRUE(CryptUtil::TEACompressAndEncrypt(text(), encoded));
    uint32_t key[4];
    ASSERT_TRUE(CryptUtil::XteaKeyFromBytes(keyBytes(), key));
    ASSERT_TRUE(CryptUtil::TEADecryptAndUncompress(reinterpret_cast<const unsigned char*>(encoded.data()),
                                                   static_cast<int>(encoded.size()), key, out));
    EXPECT_EQ(out, text());

    for (const auto& line : log.lines()) {
        EXPECT_EQ(line.message.find(hex), std::string::npos) << line.message;
        EXPECT_EQ(line.message.find(CryptUtil::HexEncode(keyBytes(), false)), std::string::npos);
        EXPECT_EQ(line.message.find(keyBytes()), std::string::npos);
    }
}

TEST_F(DataFile, KeyChangesWhileOtherThreadsDecode) {
    // Decoders copy the key under its lock: each decode sees one whole key, old or new, so it
    // either yields the exact text or fails; never a mix.
    ASSERT_TRUE(CryptUtil::setDataFileKey(keyBytes()));
    std::string encoded;
    ASSERT_TRUE(CryptUtil::TEACompressAndEncrypt(text(), encoded));
    std::atomic<bool> wrong{false};
    std::vector<std::thread> decoders;
    for (int t = 0; t < 3; ++t) {
        decoders.emplace_back([&] {
            for (int i = 0; i < 150; ++i) {
                std::string out;
                if (CryptUtil::TEADecryptAndUncompress(encoded, out)) {
                    if (out != text()) wrong = true;
                } else if (!out.empty()) {
                    wrong = true;
                }
            }
        });
    }
    for (int i = 0; i < 300; ++i) {
        if (i % 3 == 2) {
            CryptUtil::clearDataFileKey();
        } else {
            CryptUtil::setDataFileKey(i % 3 == 0 ? keyBytes() : std::string("fedcba9876543210"));
        }
    }
    CryptUtil::setDataFileKey(keyBytes());
    for (std::thread& t : decoders) t.join();
    EXPECT_FALSE(wrong);
    std::string out;
    EXPECT_TRUE(CryptUtil::TEADecryptAndUncompress(encoded, out));
}

}  // namespace
