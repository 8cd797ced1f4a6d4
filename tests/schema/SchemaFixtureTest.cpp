// Ties the wire schema and the command index to tables transcribed once from the protocol's
// description (tests/schema/fixtures/): a field number, label, type or name, or a command's body,
// that drifts from them fails here.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "schema/Commands.h"

namespace {

// The number stays text because both sources are read as text and compared cell by cell.
struct Field {
    std::string number, label, type, name;
};

// The map sorts messages by name, so the order of declaration is kept in a separate list that the
// test can compare.
struct Schema {
    std::vector<std::string> order;
    std::map<std::string, std::vector<Field>> fields;
};

// Splits each line at tabs, skipping blank lines and lines that start with '#'. A tab at the very
// end of a line adds no empty cell, so a row whose last column is empty comes out one cell short.
std::vector<std::vector<std::string>> readTsv(const std::string& path) {
    std::ifstream in(path);
    EXPECT_TRUE(in) << path;
    std::vector<std::vector<std::string>> rows;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> cells;
        std::stringstream cellStream(line);
        std::string cell;
        while (std::getline(cellStream, cell, '\t')) cells.push_back(cell);
        rows.push_back(cells);
    }
    return rows;
}

Schema fixtureSchema() {
    Schema schema;
    for (const auto& row : readTsv(ZEF_SOURCE_DIR "/tests/schema/fixtures/fields.tsv")) {
        EXPECT_EQ(row.size(), 5u);
        // The check above records the failure but does not stop the function, so a malformed row
        // has to be skipped before its cells are indexed.
        if (row.size() != 5) continue;
        // The lookup must come before the operator[] below, which creates the entry. Afterwards
        // each message would look as if it had been seen and none would enter the order.
        if (schema.fields.find(row[0]) == schema.fields.end()) schema.order.push_back(row[0]);
        auto& fields = schema.fields[row[0]];
        // A "-" in the number column stands for a message without fields: the message is listed,
        // with an empty field vector.
        if (row[1] != "-") fields.push_back({row[1], row[2], row[3], row[4]});
    }
    return schema;
}

std::string trim(const std::string& text) {
    const size_t first = text.find_first_not_of(" \t\r");
    if (first == std::string::npos) return "";
    // For "  a b \r" the first kept index is 2 and the last is 4, so three characters, "a b", are
    // returned.
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

std::vector<std::string> words(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string word;
    while (in >> word) out.push_back(word);
    return out;
}

// The .proto is the source the message classes are generated from. Every line of a message must
// be a field, a comment or blank, so nothing the generator would read can slip past.
Schema protoSchema() {
    std::ifstream in(ZEF_SOURCE_DIR "/schema/ZefData.proto");
    EXPECT_TRUE(in);
    Schema schema;
    std::string current;
    std::string raw;
    int number = 0;
    while (std::getline(in, raw)) {
        ++number;
        std::string line = raw;
        const size_t comment = line.find("//");
        // The comment goes before trimming, so that a field followed by a remark still ends in its
        // semicolon.
        if (comment != std::string::npos) line.erase(comment);
        line = trim(line);
        if (line.empty()) continue;
        const std::vector<std::string> w = words(line);
        if (current.empty()) {
            if (w.size() == 3 && w[0] == "message" && w[2] == "{") {
                current = w[1];
                schema.order.push_back(current);
                // Creates the entry even if no field follows, so that an empty message is found
                // when the schemas are compared.
                schema.fields[current];
            } else {
                const bool header = (w[0] == "syntax" || w[0] == "package" || w[0] == "option") && line.back() == ';';
                EXPECT_TRUE(header) << "line " << number << ": " << raw;
            }
            continue;
        }
        if (line == "}") {
            current.clear();
            continue;
        }
        // label type name = number [options];
        std::string body = line;
        const bool terminated = !body.empty() && body.back() == ';';
        if (terminated) body.pop_back();
        const size_t options = body.find('[');
        // With the semicolon and options cut away, "repeated uint32 ids = 4 [packed=true];" leaves
        // the five words repeated, uint32, ids, = and 4. The options themselves are not compared.
        if (options != std::string::npos) body.erase(options);
        const std::vector<std::string> f = words(body);
        const bool isField = terminated && f.size() == 5 && f[3] == "=" &&
                             (f[0] == "optional" || f[0] == "repeated" || f[0] == "required") &&
                             f[4].find_first_not_of("0123456789") == std::string::npos;
        EXPECT_TRUE(isField) << "line " << number << ": " << raw;
        if (!isField) continue;
        std::string type = f[1];
        // A type written with its package prefix, eight characters long, compares equal to the
        // bare name.
        if (type.rfind("ZefData.", 0) == 0) type = type.substr(8);
        // The words arrive as label, type, name, "=", number and are reordered to match Field.
        schema.fields[current].push_back({f[4], f[0], type, f[2]});
    }
    EXPECT_TRUE(current.empty()) << "unclosed message " << current;
    return schema;
}

TEST(SchemaFixture, EveryMessageHasTheFieldsOfTheTranscribedTables) {
    const Schema expected = fixtureSchema();
    const Schema actual = protoSchema();
    // Stops here if the table could not be read, since the loop over an empty list would check
    // nothing.
    ASSERT_EQ(expected.order.size(), 248u);
    EXPECT_EQ(actual.order, expected.order);
    for (const std::string& message : expected.order) {
        const auto found = actual.fields.find(message);
        if (found == actual.fields.end()) continue;  // reported by the order check
        const std::vector<Field>& want = expected.fields.at(message);
        const std::vector<Field>& got = found->second;
        // Fatal because the loop below indexes both vectors with the same i.
        ASSERT_EQ(got.size(), want.size()) << message;
        for (size_t i = 0; i < want.size(); ++i) {
            EXPECT_EQ(got[i].number, want[i].number) << message << " field " << i;
            EXPECT_EQ(got[i].label, want[i].label) << message << "." << want[i].number;
            EXPECT_EQ(got[i].type, want[i].type) << message << "." << want[i].number;
            // Fields the tables leave unnamed may have any name.
            if (want[i].name != "-") {
                EXPECT_EQ(got[i].name, want[i].name) << message << "." << want[i].number;
            }
        }
    }
}

// Null body pointers become "-", the mark the table uses for no body, and a null pointer never
// reaches the std::string constructor.
std::string orDash(const char* body) { return body ? body : "-"; }

TEST(SchemaFixture, TheCommandIndexHasTheTranscribedRows) {
    const auto rows = readTsv(ZEF_SOURCE_DIR "/tests/schema/fixtures/commands.tsv");
    // Rows are matched by position, so the table must list the commands in the same order as
    // kCommandIndex, and equal sizes keep the index in range.
    ASSERT_EQ(rows.size(), ZefData::kCommandIndex.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        const auto& row = rows[i];
        ASSERT_EQ(row.size(), 5u) << i;
        const ZefData::CommandInfo& info = ZefData::kCommandIndex[i];
        EXPECT_EQ(std::to_string(info.cmd), row[0]) << i;
        // "none": sent without a message, and read back as an empty packet.
        const bool withoutBody = row[1] == "none";
        EXPECT_EQ(info.requestWithoutBody, withoutBody) << row[0];
        // A "none" row still expects "EmptyPacket" as its request body, since that is the type
        // used when such a request is read back.
        EXPECT_EQ(orDash(info.requestBody), withoutBody ? "EmptyPacket" : row[1]) << row[0];
        EXPECT_EQ(orDash(info.replyBody), row[2]) << row[0];
        EXPECT_EQ(orDash(info.pushBody), row[3]) << row[0];
        EXPECT_EQ(info.synced, row[4] == "yes") << row[0];
        // Holds in both directions: a Push command must have a push body, and a command of another
        // kind must not have one.
        EXPECT_EQ(info.kind == ZefData::CommandKind::Push, row[3] != "-") << row[0];
    }
}

}  // namespace
