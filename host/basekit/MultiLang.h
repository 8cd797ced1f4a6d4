#pragma once

#include <string>
#include <unordered_map>

namespace Utilities {

// The host's language mapping. A language code names a language as the client does (its
// ISO 639-1 code, e.g. "en"); the servers carry a language id, which is that code in lower case.
// Every ISO 639-1 language is known. Look-ups ignore case; an unknown code or id gives "".
// Callable from any thread.
class MultiLang {
public:
    // Fills `out` with every language: code -> English name ("es" -> "Spanish"). Always true.
    static bool getLanguageMap(std::unordered_map<std::string, std::string>& out);
    static std::string getLanguageIdFromCode(const std::string& code);
    static std::string getLanguageCodeFromId(const std::string& id);
    // The client's current language code: the configuration's language (5001) when it is set
    // and not empty, else "en".
    static std::string getLang();
};

}  // namespace Utilities
