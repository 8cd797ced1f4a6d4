/*
 * Turns the bytes of a data file into a parsed tree and passes its root to a reader, which the
 * class form binds to its own virtual method. The tree belongs to the call, so a reader that needs
 * it later must keep a handle, not the reference.
 */
#include "runtime/xml/XmlDataFile.h"

#include <exception>

#include "host/basekit/Logger.h"
#include "host/cipherkit/CryptUtil.h"

namespace ZefCore {

namespace {
const char* const kTag = "ZefXml";
}  // namespace

bool loadXmlDataFile(const std::string& bytes, const std::string& rootName, const XmlRootReader& reader) {
    if (bytes.size() < 3) {
        Logger::LogA(2, kTag, "xml_data_file_not_loaded|root=%s, size=%zu, decoded=0, error=too_short",
                     rootName.c_str(), bytes.size());
        return false;
    }
    std::string decoded;
    const bool wasDecoded = CryptUtil::TEADecryptAndUncompress(bytes, decoded);
    XmlElement root(rootName);
    // The size and depth limits apply here to the inflated text, while the log below gives the
    // size of the bytes received.
    const bool loaded = root.load(wasDecoded ? decoded : bytes);
    // The document holds its own copy of the text.
    std::string().swap(decoded);
    if (!loaded) {
        Logger::LogA(2, kTag, "xml_data_file_not_loaded|root=%s, size=%zu, decoded=%d, error=%s", rootName.c_str(),
                     bytes.size(), wasDecoded ? 1 : 0, root.loadError());
        return false;
    }
    // An empty reader makes this a plain check that the file loads; calling it would throw.
    if (!reader) return true;
    try {
        reader(root);
    } catch (const std::exception& e) {
        Logger::LogA(3, kTag, "xml_data_file_reader_failed|root=%s, what=%s", rootName.c_str(), e.what());
        return false;
    }
    return true;
}

bool XmlDataFileReader::loadXmlDataFile(const std::string& bytes, const std::string& rootName) {
    return ZefCore::loadXmlDataFile(bytes, rootName, [this](const XmlElement& root) { readXmlRoot(root); });
}

}  // namespace ZefCore
