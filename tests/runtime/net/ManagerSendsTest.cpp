// Managers send through the tunnel's typed forms only, so every request they send ends once in
// its reply handler (docs/adding-a-manager.md). This reads the managers' sources and names every
// line that sends another way: a command number with a raw status callback, or a send straight to
// the network manager. Requests no reply is expected to (sendRequestAltNoReply) are not tracked.
#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

bool startsWith(const std::string& text, size_t at, const std::string& prefix) {
    return text.compare(at, prefix.size(), prefix) == 0;
}

size_t skipSpaces(const std::string& text, size_t at) {
    while (at < text.size() && std::isspace(static_cast<unsigned char>(text[at]))) ++at;
    return at;
}

// True when the line sends a request untracked: the send's name followed by "(" (the typed form
// has "<" there) on a network manager (after "->" or ".") or with a command number first, or
// with an empty status callback.
bool sendsUntracked(const std::string& line) {
    if (line.find("Net::StatusCallback()") != std::string::npos) return true;
    static const char* const kNames[] = {"sendRequest", "sendRequestAlt", "sendEmptyRequest", "sendEmptyRequestAlt",
                                         "sendSignInRequest"};
    for (const char* name : kNames) {
        const std::string word(name);
        for (size_t at = line.find(word); at != std::string::npos; at = line.find(word, at + 1)) {
            if (at > 0 && (std::isalnum(static_cast<unsigned char>(line[at - 1])) || line[at - 1] == '_')) continue;
            const size_t open = skipSpaces(line, at + word.size());
            if (open >= line.size() || line[open] != '(') continue;
            size_t before = at;
            while (before > 0 && std::isspace(static_cast<unsigned char>(line[before - 1]))) --before;
            const bool onObject = (before >= 2 && startsWith(line, before - 2, "->")) ||
                                  (before >= 1 && line[before - 1] == '.');
            const size_t first = skipSpaces(line, open + 1);
            if (onObject || startsWith(line, first, "ZefData::Cmd::") || startsWith(line, first, "Cmd::")) return true;
        }
    }
    return false;
}

std::vector<std::string> untrackedSends(const std::filesystem::path& root) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string extension = entry.path().extension().string();
        if (!entry.is_regular_file() || (extension != ".cpp" && extension != ".h")) continue;
        std::ifstream in(entry.path());
        std::string line;
        for (int number = 1; std::getline(in, line); ++number) {
            if (sendsUntracked(line)) {
                found.push_back(entry.path().lexically_relative(root).string() + ":" + std::to_string(number) +
                                ": " + line);
            }
        }
    }
    return found;
}

TEST(ManagerSends, TheCheckSeesEveryUntrackedForm) {
    const struct {
        const char* line;
        bool untracked;
    } cases[] = {
        {"sendRequest(ZefData::Cmd::kTagAdd, 0, request, callback);", true},
        {"    sendEmptyRequestAlt( Cmd::kHeartbeat, 0, onStatus);", true},
        {"network->sendRequest(kUserSettingSet, request, cb, 1);", true},
        {"service_ . sendSignInRequest(256, m, cb, 0);", true},
        {"send(Net::StatusCallback());", true},
        {"sendRequest<ZefData::Cmd::kTagAdd>(&TagManager::onTagAddReply, 0, request);", false},
        {"network->sendRequestAltNoReply(ZefData::Cmd::kClientDataReport, request);", false},
        {"requests_->sendUserSettingSet(request);", false},
        {"void resendRequest(Cmd::kX);", false},
    };
    for (const auto& c : cases) EXPECT_EQ(sendsUntracked(c.line), c.untracked) << c.line;
}

TEST(ManagerSends, EveryManagerRequestIsTracked) {
    const std::filesystem::path managers = std::filesystem::path(ZEF_SOURCE_DIR) / "Manager";
    ASSERT_TRUE(std::filesystem::is_directory(managers));
    const std::vector<std::string> found = untrackedSends(managers);
    std::string listing;
    for (const std::string& line : found) listing += "\n  " + line;
    EXPECT_TRUE(found.empty()) << "untracked sends:" << listing;
}

}  // namespace
