/*
 * Judges one server record through chained rules that share a single string, the reason. While it
 * is empty nothing has failed; the first refusal fills it, and the rules after that test ok() and
 * change nothing. The chain ends with accepted(), the one place that logs.
 */
#include "runtime/net/RecordCheck.h"

#include "host/basekit/Logger.h"

namespace Net {

namespace {

std::string number(uint64_t value) { return std::to_string(value); }

}  // namespace

void RecordCheck::refuse(std::string reason) {
    // An empty reason would leave the record accepted, so a rule has to pass some text.
    if (reason_.empty()) reason_ = std::move(reason);
}

RecordCheck& RecordCheck::present(bool has, const char* field) {
    if (ok() && !has) refuse(std::string(field) + " absent");
    return *this;
}

RecordCheck& RecordCheck::key(uint64_t value, const char* field) {
    if (ok() && value == 0) refuse(std::string(field) + " 0");
    return *this;
}

RecordCheck& RecordCheck::same(uint64_t value, uint64_t expected, const char* field) {
    // Zero is refused here, so it fails even when expected is 0 too.
    key(value, field);
    if (ok() && value != expected) refuse(std::string(field) + " " + number(value) + " not " + number(expected));
    return *this;
}

RecordCheck& RecordCheck::among(uint64_t value, const std::unordered_set<uint64_t>& expected, const char* field) {
    key(value, field);
    // With an empty expected set every key is refused.
    if (ok() && expected.count(value) == 0) refuse(std::string(field) + " " + number(value) + " not asked for");
    return *this;
}

RecordCheck& RecordCheck::unique(uint64_t value, std::unordered_set<uint64_t>& seen, const char* field) {
    key(value, field);
    // insert reports false for a key already held: 5, 7, 5 fails at the third. After a failure
    // nothing more is inserted.
    if (ok() && !seen.insert(value).second) refuse(std::string(field) + " " + number(value) + " repeated");
    return *this;
}

RecordCheck& RecordCheck::text(const std::string& value, std::size_t limit, const char* field) {
    // The length only: a text may be a secret.
    if (ok() && value.size() > limit) {
        refuse(std::string(field) + " of " + number(value.size()) + " bytes, over " + number(limit));
    }
    return *this;
}

RecordCheck& RecordCheck::count(std::size_t entries, std::size_t limit, const char* field) {
    // The limit itself passes: with 200000, only 200001 entries or more are refused.
    if (ok() && entries > limit) {
        refuse(std::string(field) + " of " + number(entries) + " entries, over " + number(limit));
    }
    return *this;
}

RecordCheck& RecordCheck::rule(bool holds, const char* reason) {
    if (ok() && !holds) refuse(reason);
    return *this;
}

bool RecordCheck::accepted() const {
    if (ok()) return true;
    // Written again on each call for a refused record, so call accepted() once.
    Logger::LogA(2, tag_, "record_refused|%s, reason=%s", source_.c_str(), reason_.c_str());
    return false;
}

}  // namespace Net
