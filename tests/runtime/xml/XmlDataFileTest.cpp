/*
 * Checks the loading of XML data files from raw bytes, which may be plain XML or compressed and
 * enciphered text. An accepted file has its named root element handed to a reader; a refused one
 * returns false, leaves a log line and never reaches the reader. The key for deciphering is state
 * held by CryptUtil and shared by the whole process, so the fixture installs it before each test
 * and clears it afterwards.
 */
#include "runtime/xml/XmlDataFile.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "host/cipherkit/CryptUtil.h"
#include "tests/support/LogCapture.h"

namespace {

using ZefCore::XmlElement;

const char kRegions[] =
    "<regionlist><region code='us' name='United States'/><region code='de' name='Germany'/></regionlist>";

// A receiving object as the managers write them: its reader fills a list.
class RegionList : public ZefCore::XmlDataFileReader {
public:
    // The start value marks an untouched list: the reader clears it first, so "kept" survives only
    // if the reader never ran.
    std::vector<std::string> codes = {"kept"};
    int reads = 0;

protected:
    void readXmlRoot(const XmlElement& root) override {
        ++reads;
        codes.clear();
        root.child("region").forEach([&](const XmlElement& e) { codes.push_back(e.child("code").attribute()); });
    }
};

// Every level is closed properly, so nesting depth is the sole reason such a text can be refused.
std::string deepText(int depth) {
    std::string text;
    for (int i = 0; i < depth; ++i) text += "<regionlist>";
    for (int i = 0; i < depth; ++i) text += "</regionlist>";
    return text;
}

class XmlDataFile : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(CryptUtil::setDataFileKey("0123456789abcdef")); }
    void TearDown() override { CryptUtil::clearDataFileKey(); }

    static std::string encoded(const std::string& text) {
        std::string out;
        // An ASSERT cannot be used in a function that returns a value, hence EXPECT; on failure
        // the test goes on with whatever `out` holds.
        EXPECT_TRUE(CryptUtil::TEACompressAndEncrypt(text, out));
        return out;
    }
};

TEST_F(XmlDataFile, PlainAndEncipheredFilesLoad) {
    for (const std::string& bytes : {std::string(kRegions), encoded(kRegions)}) {
        RegionList list;
        EXPECT_TRUE(list.loadXmlDataFile(bytes, "regionlist"));
        // The reader must run once per load, whichever form the bytes had.
        EXPECT_EQ(list.reads, 1);
        EXPECT_EQ(list.codes, (std::vector<std::string>{"us", "de"}));
    }
    // Plain XML is read without a key as well.
    CryptUtil::clearDataFileKey();
    RegionList list;
    EXPECT_TRUE(list.loadXmlDataFile(kRegions, "regionlist"));
    EXPECT_EQ(list.codes.size(), 2u);
}

TEST_F(XmlDataFile, RefusedFilesRunNoReaderAndLeaveALogLine) {
    const std::string regions = kRegions;
    struct Case {
        const char* what;
        std::string bytes;
        const char* decoded;  // what the log line says about decoding
    };
    std::string otherKey;
    const uint32_t key[4] = {9, 9, 9, 9};
    // This overload takes its key as an argument and leaves the installed one in place, so the
    // load below tries to decipher with a key that does not match.
    ASSERT_TRUE(CryptUtil::TEACompressAndEncrypt(regions, key, otherKey));
    // decoded=1 means that deciphering worked and the resulting text was refused; decoded=0 means
    // that it did not. Rows without an error part leave the parser's message open.
    const std::vector<Case> cases = {
        {"two bytes", "<r", "decoded=0, error=too_short"},
        {"garbage", std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x09", 9), "decoded=0"},
        {"malformed plain", "<regionlist><region>", "decoded=0"},
        {"another root", "<datafile/>", "decoded=0, error=root_missing"},
        {"enciphered under another key", otherKey, "decoded=0"},
        {"truncated enciphered", encoded(regions).substr(0, 16), "decoded=0"},
        {"enciphered non-XML", encoded("not xml at all"), "decoded=1"},
        {"enciphered, too deep", encoded(deepText(300)), "decoded=1, error=too_deep"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ZefTest::LogCapture log;
        RegionList list;
        EXPECT_FALSE(list.loadXmlDataFile(c.bytes, "regionlist"));
        EXPECT_EQ(list.reads, 0);
        EXPECT_EQ(list.codes, (std::vector<std::string>{"kept"}));
        EXPECT_TRUE(log.contains("xml_data_file_not_loaded|root=regionlist"));
        EXPECT_TRUE(log.contains(c.decoded));
        // Undecoded bytes were offered to the crypto library first, except fewer than 3.
        const bool offered = c.bytes.size() >= 3 && std::string(c.decoded).rfind("decoded=0", 0) == 0;
        // The decoding failure must be logged exactly when expected. The 2 bytes of "<r" are too
        // few, the 11 bytes of "<datafile/>" are offered and fail, and the decoded=1 rows decipher
        // without a failure line.
        EXPECT_EQ(log.contains("decode_datafile_failed"), offered);
    }
}

TEST_F(XmlDataFile, EncipheredFileWithoutKeyIsRefused) {
    // Enciphered while the fixture's key is still installed; the key goes away just before
    // loading.
    const std::string bytes = encoded(kRegions);
    CryptUtil::clearDataFileKey();
    ZefTest::LogCapture log;
    RegionList list;
    EXPECT_FALSE(list.loadXmlDataFile(bytes, "regionlist"));
    EXPECT_EQ(list.reads, 0);
    EXPECT_TRUE(log.contains("decode_datafile_failed|reason=no_key"));
}

TEST_F(XmlDataFile, ReaderFailureIsCaughtAndReported) {
    ZefTest::LogCapture log;
    bool ran = false;
    // The exception must not leave the loader: it becomes a false result and a log line that
    // carries its text.
    EXPECT_FALSE(ZefCore::loadXmlDataFile(kRegions, "regionlist", [&](const XmlElement&) {
        ran = true;
        throw std::runtime_error("boom");
    }));
    EXPECT_TRUE(ran);
    EXPECT_TRUE(log.contains("xml_data_file_reader_failed|root=regionlist, what=boom"));
    // A missing reader only loads.
    EXPECT_TRUE(ZefCore::loadXmlDataFile(kRegions, "regionlist", nullptr));
}

}  // namespace
