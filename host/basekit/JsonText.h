#pragma once

// JSON text that comes from outside (server replies, HTTP bodies, data files) or from a store:
// read without ever throwing, with a nesting limit, and written so that it reads back to the
// same value, byte for byte in every string.
//
// Header only: the wire-message library (schema/) reads JSON bodies too, and sits below the
// host library.

#include <json/reader.h>
#include <json/value.h>
#include <json/writer.h>

#include <cstddef>
#include <exception>
#include <memory>
#include <string>

namespace ZefUtils {

// Far deeper than any text we read or write. The reader, the writer, comparison and
// destruction all recurse once per level, so the limit also bounds their stack.
constexpr unsigned kMaxJsonDepth = 64;

// Reads `text` into `root`. False for text that is no JSON value or holds a value nested more
// than `maxDepth` levels deep (the outermost value is level one): `root` is then null and
// `*error` (when given) says why, in one line.
inline bool parseJsonText(const std::string& text, Json::Value& root, std::string* error = nullptr,
                          unsigned maxDepth = kMaxJsonDepth) {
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

// The member `name` of `object`, or null when it has none (or is no object). Unlike operator[],
// it neither adds the member nor throws.
inline const Json::Value* jsonMember(const Json::Value& object, const char* name) {
    if (!object.isObject()) return nullptr;
    return object.find(name, name + std::char_traits<char>::length(name));
}

// The compact one-line form and a line feed. Object members come by name, byte by byte.
// Strings keep their bytes (emitUTF8): the default form would re-encode any text that is not
// valid UTF-8 (a process name, a record from a caller), so it would not read back the same.
inline std::string jsonLine(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    builder["emitUTF8"] = true;
    return Json::writeString(builder, value) + "\n";
}

}  // namespace ZefUtils
