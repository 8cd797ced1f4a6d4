#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace ZefTest {

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

inline void writeFile(const std::string& path, const std::string& content, mode_t mode) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Whether `text` holds `length` upper-case hex digits in a row (as a server's token would).
inline bool hasHexRun(const std::string& text, size_t length) {
    size_t run = 0;
    for (char c : text) {
        run = ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'F')) ? run + 1 : 0;
        if (run >= length) return true;
    }
    return false;
}

// Nothing secret in `texts` (what a run printed and logged, named) or in any file of the data
// folder: not the password, and no token of the server (32 upper-case hex digits), in the clear.
inline void expectNoSecrets(const std::string& password, const std::string& dataDir,
                            std::vector<std::pair<std::string, std::string>> texts) {
    for (const auto& entry : std::filesystem::recursive_directory_iterator(dataDir)) {
        if (entry.is_regular_file()) texts.emplace_back(entry.path().string(), readFile(entry.path().string()));
    }
    for (const auto& text : texts) {
        EXPECT_EQ(text.second.find(password), std::string::npos) << text.first;
        EXPECT_FALSE(hasHexRun(text.second, 32)) << text.first;
    }
}

}  // namespace ZefTest
