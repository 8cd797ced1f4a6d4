#pragma once

#include <functional>
#include <string>

#include "runtime/xml/XmlElement.h"

namespace ZefCore {

// Reads the root element of a loaded data file.
using XmlRootReader = std::function<void(const XmlElement& root)>;

// Loads a server data file: the bytes are first decoded by the crypto library (deciphered and
// inflated); bytes that do not decode are taken as plain XML. On a successful load `reader` runs
// on the root element `rootName`, and true is returned. False, with a log line, when the bytes
// are shorter than 3, do not load (malformed, too deep, too large, another root) or the reader
// fails; the reader has then not run (or not to its end), so the receiving object should keep
// what it held.
bool loadXmlDataFile(const std::string& bytes, const std::string& rootName, const XmlRootReader& reader);

// Base for an object that receives a data file: it supplies the reader of the root element.
class XmlDataFileReader {
public:
    virtual ~XmlDataFileReader() = default;

    bool loadXmlDataFile(const std::string& bytes, const std::string& rootName);

protected:
    virtual void readXmlRoot(const XmlElement& root) = 0;
};

}  // namespace ZefCore
