#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_set>

// What the server sends is checked before it changes the user's world. Every handler that stores
// or announces a server record first runs it through a RecordCheck: the record is there, its key
// is not 0 and names the object the request or push is about, its texts and lists stay within the
// bounds below, and no key repeats. A refused record changes nothing, announces nothing that
// claims success, and leaves one line: "record_refused|cmd=%u, reason=%s" ("api=%s" for an HTTP
// reply).
//
//   Net::RecordCheck check(kTag, command);
//   check.present(reply->has_info(), "info").key(reply->info().discussion_id(), "discussion_id")
//        .text(reply->info().name(), Net::RecordLimits::kNameBytes, "name");
//   if (!check.accepted()) { ... end the request as after an error reply; return; }
namespace Net {

// Bounds of one server record, far above real use: only a broken or hostile peer meets them.
struct RecordLimits {
    // Token, key and credential texts (login, session and single-sign-on tokens, OAuth texts).
    static constexpr std::size_t kTokenBytes = 8 * 1024;
    // Names: user, remark, tag, discussion, avatar names; codes and addresses.
    static constexpr std::size_t kNameBytes = 1024;
    // Free texts: signatures, profile texts, notices, stored client settings.
    static constexpr std::size_t kTextBytes = 64 * 1024;
    // Entries of one list in one message (records, ids, settings, files, servers).
    static constexpr std::size_t kListEntries = 200000;
};

// The result code a failure signal carries when the client refused a reply that the server
// called a success. The top bit keeps it apart from the server's own codes.
constexpr unsigned kResultRecordRefused = 0x80000001u;

// Collects the first rule a record breaks; later rules are skipped once one failed.
class RecordCheck {
public:
    RecordCheck(const char* tag, unsigned command) : tag_(tag), source_("cmd=" + std::to_string(command)) {}
    // An HTTP reply, named by its API.
    RecordCheck(const char* tag, const std::string& api) : tag_(tag), source_("api=" + api) {}

    // A part the record needs (an optional message field) is there.
    RecordCheck& present(bool has, const char* field);
    // A key is not 0.
    RecordCheck& key(uint64_t value, const char* field);
    // A key names the object asked about.
    RecordCheck& same(uint64_t value, uint64_t expected, const char* field);
    // A key is one of those asked about.
    RecordCheck& among(uint64_t value, const std::unordered_set<uint64_t>& expected, const char* field);
    // A key not 0 and not seen before in this record; `seen` collects them.
    RecordCheck& unique(uint64_t value, std::unordered_set<uint64_t>& seen, const char* field);
    // A text of at most `limit` bytes.
    RecordCheck& text(const std::string& value, std::size_t limit, const char* field);
    // A list of at most `limit` entries.
    RecordCheck& count(std::size_t entries, std::size_t limit, const char* field);
    // A list of keys: bounded, each not 0, none repeated.
    template <class List>
    RecordCheck& keys(const List& values, const char* field) {
        count(static_cast<std::size_t>(values.size()), RecordLimits::kListEntries, field);
        std::unordered_set<uint64_t> seen;
        if (ok()) seen.reserve(static_cast<std::size_t>(values.size()));
        for (auto it = values.begin(); ok() && it != values.end(); ++it) unique(*it, seen, field);
        return *this;
    }
    // Any other rule: `holds` false refuses with the reason given.
    RecordCheck& rule(bool holds, const char* reason);

    bool ok() const { return reason_.empty(); }
    const std::string& reason() const { return reason_; }
    // ok(); when a rule failed, writes the refusal line first.
    bool accepted() const;

private:
    void refuse(std::string reason);

    const char* tag_;
    std::string source_;
    std::string reason_;
};

}  // namespace Net
