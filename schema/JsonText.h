#pragma once

// JSON text that comes from outside (server replies, HTTP bodies, data files) or from a store:
// read without ever throwing, with a nesting limit, and written so that it reads back to the
// same value, byte for byte in every string. Here, in the lowest library, so that every layer
// reads and writes JSON the same way (the HTTP packets below the host layer too).

#include <json/value.h>

#include <string>

namespace ZefData {

// Far deeper than any text we read or write. The reader, the writer, comparison and
// destruction all recurse once per level, so the limit also bounds their stack.
constexpr unsigned kMaxJsonDepth = 64;

// Reads `text` into `root`. False for text that is no JSON value or holds a value nested more
// than `maxDepth` levels deep (the outermost value is level one): `root` is then null and
// `*error` (when given) says why, in one line.
bool parseJsonText(const std::string& text, Json::Value& root, std::string* error = nullptr,
                   unsigned maxDepth = kMaxJsonDepth);

// The member `name` of `object`, or null when it has none (or is no object). Unlike operator[],
// it neither adds the member nor throws.
const Json::Value* jsonMember(const Json::Value& object, const char* name);

// The compact one-line form and a line feed. Object members come by name, byte by byte.
// Strings keep their bytes (emitUTF8): the default form would re-encode any text that is not
// valid UTF-8 (a process name, a record from a caller), so it would not read back the same.
std::string jsonLine(const Json::Value& value);

}  // namespace ZefData
