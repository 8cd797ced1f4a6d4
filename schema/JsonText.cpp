/*
 * Wraps jsoncpp so that parse failures come back as a false result with a one-line reason, and
 * lookups as a pointer that may be null. Both jsoncpp's ordinary errors and its exceptions end in
 * the same failure branch.
 */
#include "schema/JsonText.h"

#include <json/reader.h>
#include <json/writer.h>

#include <exception>
#include <memory>

namespace ZefData {

bool parseJsonText(const std::string& text, Json::Value& root, std::string* error, unsigned maxDepth) {
    root = Json::Value();
    std::string reason;
    bool ok = false;
    try {
        Json::CharReaderBuilder builder;
        builder["collectComments"] = false;
        builder["stackLimit"] = maxDepth;
        const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
        ok = reader->parse(text.data(), text.data() + text.size(), &root, &reason);
    } catch (const std::exception& e) {
        // jsoncpp throws, rather than fails, past its nesting limit.
        reason = e.what();
        ok = false;
    }
    if (!ok) {
        // A failed parse can leave a partly filled value behind, so it is dropped here.
        root = Json::Value();
        if (error) {
            // jsoncpp's messages ("* Line 1, Column 7\n  Syntax error: ...") run over several
            // lines; one line for the log.
            std::string line;
            for (char c : reason) {
                const bool space = c == '\n' || c == '\r' || c == ' ' || c == '\t';
                if (space && (line.empty() || line.back() == ' ')) continue;
                if (c == '*' && line.empty()) continue;
                line += space ? ' ' : c;
            }
            while (!line.empty() && line.back() == ' ') line.pop_back();
            *error = line.empty() ? std::string("not json") : line;
        }
    }
    return ok;
}

const Json::Value* jsonMember(const Json::Value& object, const char* name) {
    // Checked first because find() throws on arrays and scalars. The returned pointer refers into
    // `object`, so it must not outlive it.
    if (!object.isObject()) return nullptr;
    return object.find(name, name + std::char_traits<char>::length(name));
}

std::string jsonLine(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value) + "\n";
}

}  // namespace ZefData
