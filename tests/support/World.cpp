/*
 * Builds worlds of users, buddies, tags, discussions and games, either generated from a buddy
 * count or read from JSON. Both ways fill shared tables plus a template account and a template
 * user record. addAccount() then copies the templates for one account and joins it to the
 * discussions, so the world has to be complete first: later changes to a template do not reach
 * accounts already added. load() reads a file and passes its text to parse(), which checks values
 * through Reader and replaces the caller's world only when everything has passed.
 */
#include "tests/support/World.h"

#include <json/json.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <random>
#include <sstream>

namespace ZefTest {

namespace {

// Generated uids run on without gaps from here, so user index i has uid 10000001 + i. The tag and
// discussion members in generate() are computed from that rather than looked up.
constexpr uint64_t kFirstGeneratedUid = 10000001;
// 8714 in decimal, the online value named in jsonForm().
constexpr uint32_t kOnline = 0x220A;
constexpr uint32_t kPlaying = 0x2203;
constexpr uint32_t kAway = 0x1201;
// These come on top of the buddies, so even generate(0) makes five users.
constexpr size_t kRecommendedUsers = 5;

// The three client settings the servers keep in the user's data, by configuration id.
constexpr uint32_t kUserDataKeys[] = {7004, 7007, 7009};

// The language and region of the type-3 user setting: two characters each.
bool twoLetters(const std::string& text) { return text.size() == 2 && text[0] != '\0' && text[1] != '\0'; }

// SplitMix64: a fixed, portable sequence (the standard distributions are not the same on every
// library), so that a generated world is the same on every machine.
class Sequence {
public:
    explicit Sequence(uint64_t seed) : state_(seed) {}
    uint64_t next() {
        // Only the fixed step changes the state; the mixing below works on the copy `z`. The
        // unsigned arithmetic is meant to wrap around.
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    // below(100) gives 0 to 99. For n == 0 it returns 0 without dividing and without using up a
    // number of the sequence.
    uint32_t below(uint32_t n) { return n == 0 ? 0 : static_cast<uint32_t>(next() % n); }

private:
    uint64_t state_;
};

// padded(7, 4) gives "0007"; a number already wider than `width` is kept whole.
std::string padded(size_t i, size_t width) {
    std::string digits = std::to_string(i);
    if (digits.size() < width) digits.insert(0, width - digits.size(), '0');
    return digits;
}

// --- JSON reading ------------------------------------------------------------------------------

class Reader {
public:
    // Keeps references only, so both strings must outlive the reader.
    Reader(const std::string& text, const std::string& name) : text_(text), name_(name) {}

    const std::string& error() const { return error_; }

    // Keeps the first error and ignores later ones. It returns false in either case, so a check
    // can end with `return fail(...)`. A finished message reads like "world.json:3: users[0].uid:
    // must not be 0".
    bool fail(const Json::Value& at, const std::string& key, const std::string& message) {
        if (!error_.empty()) return false;
        const ptrdiff_t offset = at.getOffsetStart();
        error_ = name_;
        if (offset >= 0 && static_cast<size_t>(offset) <= text_.size()) {
            error_ += ":" + std::to_string(1 + std::count(text_.begin(), text_.begin() + offset, '\n'));
        }
        error_ += ": " + (key.empty() ? std::string() : key + ": ") + message;
        return false;
    }

    // An object whose keys are all among `allowed`.
    bool object(const Json::Value& v, const std::string& key, std::initializer_list<const char*> allowed) {
        if (!v.isObject()) return fail(v, key, "expected an object");
        for (const std::string& member : v.getMemberNames()) {
            // Refusing unknown keys makes a misspelt optional key an error, where it would
            // otherwise quietly leave the default in place.
            if (std::none_of(allowed.begin(), allowed.end(), [&](const char* a) { return member == a; })) {
                return fail(v[member], join(key, member), "unknown key");
            }
        }
        return true;
    }

    bool array(const Json::Value& v, const std::string& key) {
        return v.isArray() || fail(v, key, "expected an array");
    }

    // Negative numbers and fractions are refused, while a whole number written as 3.0 passes. A
    // missing key reads as null and fails as well, which is what makes a key mandatory when
    // parse() reads it without asking isMember() first.
    bool u64(const Json::Value& v, const std::string& key, uint64_t& out, bool nonZero) {
        if (!v.isUInt64() || v.isBool() || (v.isDouble() && !v.isIntegral())) {
            return fail(v, key, "expected an unsigned number");
        }
        out = v.asUInt64();
        // `out` has already been overwritten with 0 here, so callers must go by the result and not
        // by the value.
        if (nonZero && out == 0) return fail(v, key, "must not be 0");
        return true;
    }

    // Reads into 64 bits first, so that 4294967296 is refused instead of being cut down to 0.
    // `out` is left alone on failure.
    bool u32(const Json::Value& v, const std::string& key, uint32_t& out, bool nonZero = false) {
        uint64_t wide = 0;
        if (!u64(v, key, wide, nonZero)) return false;
        if (wide > 0xFFFFFFFFull) return fail(v, key, "too large (at most 4294967295)");
        out = static_cast<uint32_t>(wide);
        return true;
    }

    // An empty string is accepted; callers that need more check the length themselves.
    bool text(const Json::Value& v, const std::string& key, std::string& out) {
        if (!v.isString()) return fail(v, key, "expected a string");
        out = v.asString();
        return true;
    }

    // Strict about the type: 0 and 1 do not stand in for false and true.
    bool flag(const Json::Value& v, const std::string& key, bool& out) {
        if (!v.isBool()) return fail(v, key, "expected true or false");
        out = v.asBool();
        return true;
    }

    // Builds the path shown in errors: "users[2]" and "uid" give "users[2].uid", and a member of
    // the root stands without a leading dot.
    static std::string join(const std::string& key, const std::string& member) {
        return key.empty() ? member : key + "." + member;
    }
    static std::string index(const std::string& key, Json::ArrayIndex i) { return key + "[" + std::to_string(i) + "]"; }

private:
    const std::string& text_;
    const std::string& name_;
    std::string error_;
};

// "* Line 3, Column 7\n  Missing ',' ..." -> "3: Missing ',' ..."
std::string syntaxError(const std::string& name, const std::string& errors) {
    // The parser's report has the position on its first line and the indented reason on its
    // second; further lines are dropped.
    std::istringstream lines(errors);
    std::string first, second;
    std::getline(lines, first);
    std::getline(lines, second);
    unsigned line = 0, column = 0;
    const size_t at = second.find_first_not_of(' ');
    const std::string message = at == std::string::npos ? second : second.substr(at);
    // Both numbers must be found for the line to be trusted; otherwise the message names only the
    // source.
    if (std::sscanf(first.c_str(), "* Line %u, Column %u", &line, &column) == 2) {
        return name + ":" + std::to_string(line) + ": " + (message.empty() ? "not JSON" : message);
    }
    return name + ": not JSON";
}

}  // namespace

// --- Generation -----------------------------------------------------------------------------------

World World::generate(size_t buddies) {
    // The seed is fixed, so the same `buddies` gives the same world each time. All random values
    // come from one sequence in loop order: adding, removing or moving a draw changes the values
    // of everything generated after it.
    World world;
    Sequence random(0x5EED5EEDull);

    const uint32_t firstGame = 3001;
    const char* gameNames[] = {"Star Rally", "Deep Miner", "Ice Keep", "Sky Hopper", "Tide Runner", "Moss Maze",
                               "Old Fort"};
    // The ids are 3001 to 3007. The picks by below(7) and % 7 further down rely on there being
    // seven, so a change in the number of games has to be made there as well.
    for (uint32_t i = 0; i < 7; ++i) {
        Game game;
        game.id = firstGame + i;
        game.name = gameNames[i];
        game.flag = i == 6 ? 0 : 1;  // the last one is not shown
        world.games[game.id] = game;
    }

    const size_t total = buddies + kRecommendedUsers;
    // At least four digits, more when the total needs them, so that the names sort in number
    // order: 100 buddies give "user0001" to "user0105", 12000 give five digits.
    const size_t width = std::max<size_t>(4, std::to_string(total).size());
    // The first `buddies` indices become buddies and the last five recommended users.
    for (size_t i = 0; i < total; ++i) {
        User user;
        user.uid = kFirstGeneratedUid + i;
        user.name = "user" + padded(i + 1, width);
        user.profileText1 = "Player " + std::to_string(i + 1);
        // Indices 0, 3, 6 and so on have no signature, so both cases occur in a world.
        user.signature = (i % 3 == 0) ? "" : "gg from " + user.name;
        user.profileNumber = random.below(100);
        // Indices 7, 15, 23 and so on go without an avatar.
        if (i % 8 != 7) user.avatar = avatarFor(user.uid);
        user.kezPoints = random.below(2000);
        // Out of 100 values, 22 mean online, 8 playing and 4 away; the other 66 leave the status
        // at its default. Only a playing user draws once more, for the running game.
        const uint32_t roll = random.below(100);
        if (roll < 22) {
            user.status = kOnline;
        } else if (roll < 30) {
            user.status = kPlaying;
            user.apps.push_back(firstGame + random.below(7));
        } else if (roll < 34) {
            user.status = kAway;
        }
        if (i % 5 == 0) {
            const uint32_t played = 1 + random.below(3);
            for (uint32_t g = 0; g < played; ++g) {
                // Starts at the user's own index and wraps round the seven games: for i = 5 and
                // three games the ids are 3006, 3007 and 3001. With at most three games none
                // repeats, and each is an hour less recent than the one before.
                user.recentGames.emplace_back(firstGame + (static_cast<uint32_t>(i) + g) % 7, 1700000000u - g * 3600u);
            }
        }
        world.users[user.uid] = user;
        if (i < buddies) {
            Buddy buddy;
            // Indices 3, 13, 23 and so on get a remark, numbered like the user's name: index 3 is
            // "mate 4".
            if (i % 10 == 3) buddy.remark = "mate " + std::to_string(i + 1);
            world.templateAccount.buddies[user.uid] = buddy;
        } else {
            world.templateAccount.recommended.push_back(user.uid);
        }
    }

    if (buddies > 0) {
        // One tag for each 100 buddies, but at least 1 and at most 20: 50 buddies give 1, 350 give
        // 3 and 5000 give 20.
        const size_t tagCount = std::min<size_t>(20, std::max<size_t>(1, buddies / 100));
        for (size_t t = 0; t < tagCount; ++t) {
            const uint64_t id = world.nextTagId++;
            world.templateAccount.tags[id] = t == 0 ? "Friends" : "Group " + std::to_string(t + 1);
            // The bare look-up creates an empty member set, so the tag has an entry in both maps
            // from the start.
            world.templateAccount.tagMembers[id];
        }
        for (size_t i = 0; i < buddies; i += 2) {
            // Every second buddy is tagged, and the tags are dealt out in turn: with 300 buddies
            // and 3 tags, indices 0, 2 and 4 go to tags 1, 2 and 3, and index 6 to tag 1 again.
            // This counts on the ids handed out above having started at 1.
            world.templateAccount.tagMembers[1 + i / 2 % tagCount].insert(kFirstGeneratedUid + i);
        }
    }
    // The smallest discussion has two buddies in it, so with fewer there are none.
    if (buddies >= 2) {
        // One discussion for each 200 buddies, from 1 up to 10: 1000 buddies give 5.
        const size_t count = std::min<size_t>(10, std::max<size_t>(1, buddies / 200));
        for (size_t k = 0; k < count; ++k) {
            Discussion d;
            d.id = 5000000001ull + k;
            d.name = k == 0 ? "Weekend squad" : "Discussion " + std::to_string(k + 1);
            // Sizes go through 2 to 6 and start over, capped by the number of buddies.
            const size_t size = std::min<size_t>(buddies, 2 + k % 5);
            // Each discussion starts seven users after the previous one and wraps at the end of
            // the buddies. For k = 1 the size is 3 and the members are indices 7, 8 and 9, uids
            // 10000008 to 10000010.
            for (size_t m = 0; m < size; ++m) d.members.insert(kFirstGeneratedUid + (k * 7 + m) % buddies);
            // Odd ones belong to a buddy; the others to the account itself (0: filled in by
            // addAccount with the first account).
            d.owner = (k % 2 == 1) ? *d.members.begin() : 0;
            world.discussions[d.id] = d;
        }
        // The first id after those just used, so that a discussion created later does not replace
        // one of them.
        world.nextDiscussionId = 5000000001ull + count;
    }

    for (uint32_t key : kUserDataKeys) world.templateAccount.userData[key] = UserDataItem{"1", 1};
    world.templateSelf.signature = "ready";
    world.selfAvatar = true;
    world.themes = {1, 2, 3};
    world.startup.files = {{106, 1}, {117, 1}};
    return world;
}

// The name depends on the uid alone, so a user has the same avatar name in a generated and in a
// parsed world.
std::string World::avatarFor(uint64_t uid) {
    Sequence s(uid * 0x100000001B3ull + 17);
    std::string name(32, '\0');
    for (size_t i = 0; i < name.size(); i += 8) {
        const uint64_t v = s.next();
        // Takes the bytes by shifting, lowest first, so the name does not depend on the machine's
        // byte order.
        for (size_t b = 0; b < 8; ++b) name[i + b] = static_cast<char>(v >> (8 * b));
    }
    // Byte 0 is not 0: a name starting with a zero byte is an old-style one.
    if (name[0] == '\0') name[0] = 1;
    return name;
}

// Both refusals come before the first change, so a failed call leaves the world as it was. The uid
// must be new among the users too, because the account gets a user record of its own, which would
// overwrite an existing one.
bool World::addAccount(uint64_t uid, const std::string& account, std::string& error) {
    if (uid == 0) {
        error = account + ": uid 0";
        return false;
    }
    if (users.count(uid) != 0 || accounts.count(uid) != 0) {
        error = account + ": uid " + std::to_string(uid) + " is taken by another user of the world";
        return false;
    }
    // Has to be read before the account is inserted below; afterwards the map is no longer empty.
    const bool first = accounts.empty();
    User self = templateSelf;
    self.uid = uid;
    self.name = account;
    self.avatar = selfAvatar ? avatarFor(uid) : std::string();
    users[uid] = self;
    // A copy of its own: buddies, tags and settings changed for one account do not show up in
    // another or in the template.
    Account state = templateAccount;
    state.uid = uid;
    state.buddies.erase(uid);
    accounts[uid] = state;
    for (auto& entry : discussions) {
        Discussion& d = entry.second;
        d.members.insert(uid);
        // Owner 0 marks a discussion left for the accounts. The first account takes it over; later
        // ones join as members only.
        if (d.owner == 0 && first) d.owner = uid;
    }
    return true;
}

// --- JSON form ---------------------------------------------------------------------------------

const char* World::jsonForm() {
    // Describes what parse() accepts, so a key, default or limit changed there has to be changed
    // in this text too.
    return R"(A world file is one JSON object; every key is optional, unknown keys are refused:
  "users":       [{"uid": N, "name": "...", "profile": "...", "signature": "...",
                   "avatar": true, "status": N, "apps": [game ids], "kez": N,
                   "games": [{"game": N, "recency": N}], "buddy": true, "remark": "..."}]
                 users of the world; "buddy" (default true) makes them every account's buddies;
                 "status" 0 is offline, 8714 (0x220A) online; "apps" are running games
  "tags":        [{"id": N, "name": "...", "members": [buddy uids]}]
  "discussions": [{"id": N, "name": "...", "owner": uid, "members": [uids], "limit": N,
                   "permanent": false}]; every account is a member, and the owner without
                 "owner" is the first account
  "self":        {"profile": "...", "signature": "...", "avatar": true}  each account's own record
  "settings":    {"privacy": N (bits 1, 2, 4), "language": "xx", "region": "XX",
                  "keepMessageHistory": true, "enableSound": true, "enableScreenshotCapture": true}
  "recommended": [uids of users who are not buddies]
  "games":       [{"id": N, "name": "...", "flag": N (1 shown, 0 hidden, 2 unknown)}]
  "themes":      [theme ids]
  "startup":     {"region": "XX", "latestVersion": N, "minVersion": N, "text": "...",
                  "files": [{"id": N, "version": N}]}
  "heartbeat":   N  (seconds between heartbeats the client is told)
)";
}

bool World::load(const std::string& path, World& out, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        error = path + ": cannot be read";
        return false;
    }
    std::stringstream content;
    // An empty file puts nothing into `content`; its empty text goes on to parse(), which refuses
    // it as not being JSON.
    content << in.rdbuf();
    if (in.bad()) {
        error = path + ": cannot be read";
        return false;
    }
    // The path doubles as the name at the start of parse errors.
    return parse(content.str(), path, out, error);
}

// Everything is collected in a local world, so `out` is untouched when false is returned and
// `error` then holds a single message. The order of the sections matters: users come first because
// tags, discussions and recommended users are checked against them.
bool World::parse(const std::string& text, const std::string& name, World& out, std::string& error) {
    Json::CharReaderBuilder builder;
    // Without this a repeated key would silently win over the earlier one. The next setting does
    // the same for text left over after the object.
    builder["rejectDupKeys"] = true;
    builder["failIfExtra"] = true;
    builder["allowSpecialFloats"] = false;
    std::unique_ptr<Json::CharReader> parser(builder.newCharReader());
    Json::Value root;
    std::string errors;
    if (!parser->parse(text.data(), text.data() + text.size(), &root, &errors)) {
        error = syntaxError(name, errors);
        return false;
    }

    Reader r(text, name);
    World world;
    // The common way out after a failed check: hands on the message the reader kept.
    auto done = [&]() {
        error = r.error();
        return false;
    };
    // For rules the reader has no check for, such as duplicate ids; it records the message at the
    // value's line and leaves through done().
    auto refuse = [&](const Json::Value& at, const std::string& key, const std::string& message) {
        r.fail(at, key, message);
        return done();
    };
    if (!r.object(root, "", {"users", "tags", "discussions", "self", "settings", "recommended", "games", "themes",
                             "startup", "heartbeat"})) {
        return done();
    }

    // Users.
    const Json::Value& users = root["users"];
    // A missing section reads as null and is skipped, and so is one written as null. The other
    // sections work the same way.
    if (!users.isNull()) {
        if (!r.array(users, "users")) return done();
        for (Json::ArrayIndex i = 0; i < users.size(); ++i) {
            const std::string key = Reader::index("users", i);
            const Json::Value& u = users[i];
            if (!r.object(u, key, {"uid", "name", "profile", "signature", "avatar", "status", "apps", "kez", "games",
                                   "buddy", "remark"})) {
                return done();
            }
            User user;
            // Read without isMember(), so the uid is mandatory.
            if (!r.u64(u["uid"], key + ".uid", user.uid, true)) return done();
            if (world.users.count(user.uid) != 0) return refuse(u["uid"], key + ".uid", "uid listed twice");
            // The default comes first and an optional key overwrites it: uid 42 without a name is
            // "user42".
            user.name = "user" + std::to_string(user.uid);
            // An absent key keeps the default, while a key that is there with the wrong type ends
            // the parse. The optional keys below follow this pattern.
            if (u.isMember("name") && !r.text(u["name"], key + ".name", user.name)) return done();
            if (u.isMember("profile") && !r.text(u["profile"], key + ".profile", user.profileText1)) return done();
            if (u.isMember("signature") && !r.text(u["signature"], key + ".signature", user.signature)) return done();
            // On unless the file says otherwise, unlike the avatar in "self", which is off by
            // default.
            bool avatar = true;
            if (u.isMember("avatar") && !r.flag(u["avatar"], key + ".avatar", avatar)) return done();
            if (avatar) user.avatar = avatarFor(user.uid);
            if (u.isMember("status") && !r.u32(u["status"], key + ".status", user.status)) return done();
            if (u.isMember("kez") && !r.u32(u["kez"], key + ".kez", user.kezPoints)) return done();
            if (u.isMember("apps")) {
                const Json::Value& apps = u["apps"];
                if (!r.array(apps, key + ".apps")) return done();
                for (Json::ArrayIndex a = 0; a < apps.size(); ++a) {
                    uint32_t app = 0;
                    // The ids are not looked up among the world's games, which are read only
                    // later; they just have to be non-zero.
                    if (!r.u32(apps[a], Reader::index(key + ".apps", a), app, true)) return done();
                    user.apps.push_back(app);
                }
            }
            if (u.isMember("games")) {
                const Json::Value& games = u["games"];
                if (!r.array(games, key + ".games")) return done();
                for (Json::ArrayIndex g = 0; g < games.size(); ++g) {
                    const std::string gkey = Reader::index(key + ".games", g);
                    uint32_t game = 0, recency = 0;
                    // The checks stop at the first failure, so the members are read only once the
                    // value is known to be an object. "recency" may be left out and is then 0.
                    if (!r.object(games[g], gkey, {"game", "recency"}) ||
                        !r.u32(games[g]["game"], gkey + ".game", game, true) ||
                        (games[g].isMember("recency") && !r.u32(games[g]["recency"], gkey + ".recency", recency))) {
                        return done();
                    }
                    user.recentGames.emplace_back(game, recency);
                }
            }
            bool buddy = true;
            if (u.isMember("buddy") && !r.flag(u["buddy"], key + ".buddy", buddy)) return done();
            Buddy record;
            if (u.isMember("remark")) {
                // A remark is stored in the buddy record, which a user with "buddy" false does not
                // get. "buddy" is read before this, so the order of the keys in the file makes no
                // difference.
                if (!buddy) return refuse(u["remark"], key + ".remark", "only a buddy has a remark");
                if (!r.text(u["remark"], key + ".remark", record.remark)) return done();
            }
            world.users[user.uid] = user;
            if (buddy) world.templateAccount.buddies[user.uid] = record;
        }
    }

    // Tags.
    const Json::Value& tags = root["tags"];
    if (!tags.isNull()) {
        if (!r.array(tags, "tags")) return done();
        for (Json::ArrayIndex i = 0; i < tags.size(); ++i) {
            const std::string key = Reader::index("tags", i);
            const Json::Value& t = tags[i];
            uint64_t id = 0;
            std::string tagName;
            if (!r.object(t, key, {"id", "name", "members"}) || !r.u64(t["id"], key + ".id", id, true) ||
                !r.text(t["name"], key + ".name", tagName)) {
                return done();
            }
            if (world.templateAccount.tags.count(id) != 0) return refuse(t["id"], key + ".id", "tag id listed twice");
            world.templateAccount.tags[id] = tagName;
            // Creates the set even when the tag lists no members, as generate() does.
            std::set<uint64_t>& members = world.templateAccount.tagMembers[id];
            if (t.isMember("members")) {
                const Json::Value& m = t["members"];
                if (!r.array(m, key + ".members")) return done();
                for (Json::ArrayIndex k = 0; k < m.size(); ++k) {
                    const std::string mkey = Reader::index(key + ".members", k);
                    uint64_t uid = 0;
                    if (!r.u64(m[k], mkey, uid, true)) return done();
                    // Stricter than being a user: one listed with "buddy" false is refused here. A
                    // uid repeated within a tag merges in the set without an error.
                    if (world.templateAccount.buddies.count(uid) == 0) return refuse(m[k], mkey, "not a buddy");
                    members.insert(uid);
                }
            }
            // Keeps the next id above the highest one read, whatever their order: after tags 7 and
            // 3 it is at least 8.
            world.nextTagId = std::max(world.nextTagId, id + 1);
        }
    }

    // Discussions.
    const Json::Value& discussions = root["discussions"];
    if (!discussions.isNull()) {
        if (!r.array(discussions, "discussions")) return done();
        for (Json::ArrayIndex i = 0; i < discussions.size(); ++i) {
            const std::string key = Reader::index("discussions", i);
            const Json::Value& d = discussions[i];
            Discussion disc;
            if (!r.object(d, key, {"id", "name", "owner", "members", "limit", "permanent"}) ||
                !r.u64(d["id"], key + ".id", disc.id, true) || !r.text(d["name"], key + ".name", disc.name)) {
                return done();
            }
            if (world.discussions.count(disc.id) != 0) return refuse(d["id"], key + ".id", "discussion id listed twice");
            if (d.isMember("members")) {
                const Json::Value& m = d["members"];
                if (!r.array(m, key + ".members")) return done();
                for (Json::ArrayIndex k = 0; k < m.size(); ++k) {
                    const std::string mkey = Reader::index(key + ".members", k);
                    uint64_t uid = 0;
                    if (!r.u64(m[k], mkey, uid, true)) return done();
                    // Being a user of the world is enough; unlike a tag member, a discussion
                    // member need not be a buddy.
                    if (world.users.count(uid) == 0) return refuse(m[k], mkey, "not a user of the world");
                    disc.members.insert(uid);
                }
            }
            if (d.isMember("owner")) {
                if (!r.u64(d["owner"], key + ".owner", disc.owner, true)) return done();
                // The members have been read by now, so an owner has to appear in that list, and
                // "owner" without "members" is refused.
                if (disc.members.count(disc.owner) == 0) return refuse(d["owner"], key + ".owner", "not a member");
            }
            // A limit of 0 is refused; it does not mean unlimited.
            if (d.isMember("limit") && !r.u32(d["limit"], key + ".limit", disc.memberLimit, true)) return done();
            bool permanent = false;
            if (d.isMember("permanent") && !r.flag(d["permanent"], key + ".permanent", permanent)) return done();
            disc.flags = permanent ? 1 : 0;
            world.discussions[disc.id] = disc;
            world.nextDiscussionId = std::max(world.nextDiscussionId, disc.id + 1);
        }
    }

    // The accounts' own record.
    const Json::Value& self = root["self"];
    if (!self.isNull()) {
        if (!r.object(self, "self", {"profile", "signature", "avatar"})) return done();
        if (self.isMember("profile") && !r.text(self["profile"], "self.profile", world.templateSelf.profileText1)) return done();
        if (self.isMember("signature") && !r.text(self["signature"], "self.signature", world.templateSelf.signature)) {
            return done();
        }
        // Once "self" is given, leaving out "avatar" means none. Without "self" the world's own
        // default stays.
        bool avatar = false;
        if (self.isMember("avatar") && !r.flag(self["avatar"], "self.avatar", avatar)) return done();
        world.selfAvatar = avatar;
    }

    // Settings.
    Account& account = world.templateAccount;
    // Set before the section is looked at, so the three items exist even in a file without
    // "settings".
    for (uint32_t key : kUserDataKeys) account.userData[key] = UserDataItem{"1", 1};
    const Json::Value& settings = root["settings"];
    if (!settings.isNull()) {
        if (!r.object(settings, "settings", {"privacy", "language", "region", "keepMessageHistory", "enableSound",
                                             "enableScreenshotCapture"})) {
            return done();
        }
        if (settings.isMember("privacy")) {
            if (!r.u32(settings["privacy"], "settings.privacy", account.privacy)) return done();
            // 7 is bits 1, 2 and 4 together, so a larger number has a bit outside them: 8 is
            // refused.
            if (account.privacy > 7) return refuse(settings["privacy"], "settings.privacy", "only bits 1, 2 and 4");
        }
        // True when exactly one of the two is there; neither or both is fine.
        if (settings.isMember("language") != settings.isMember("region")) {
            return refuse(settings, "settings", "\"language\" and \"region\" go together");
        }
        if (settings.isMember("language")) {
            if (!r.text(settings["language"], "settings.language", account.language) ||
                !r.text(settings["region"], "settings.region", account.region)) {
                return done();
            }
            // Checks for two non-zero bytes, not for letters, so "e1" would pass.
            if (!twoLetters(account.language)) return refuse(settings["language"], "settings.language", "expected two letters");
            if (!twoLetters(account.region)) return refuse(settings["region"], "settings.region", "expected two letters");
        }
        // The ids must stay those of kUserDataKeys, since the loop below changes items that were
        // created from that list.
        const std::pair<const char*, uint32_t> flags[] = {
            {"keepMessageHistory", 7004}, {"enableSound", 7007}, {"enableScreenshotCapture", 7009}};
        for (const auto& f : flags) {
            if (!settings.isMember(f.first)) continue;
            bool on = true;
            if (!r.flag(settings[f.first], std::string("settings.") + f.first, on)) return done();
            // Replaces the value only; the item's other field keeps the 1 it was created with.
            account.userData[f.second].value = on ? "1" : "0";
        }
    }

    const Json::Value& recommended = root["recommended"];
    if (!recommended.isNull()) {
        if (!r.array(recommended, "recommended")) return done();
        for (Json::ArrayIndex i = 0; i < recommended.size(); ++i) {
            const std::string key = Reader::index("recommended", i);
            uint64_t uid = 0;
            if (!r.u64(recommended[i], key, uid, true)) return done();
            // A recommended user has to be listed under "users" with "buddy" false, because a user
            // is a buddy by default and the next check refuses buddies.
            if (world.users.count(uid) == 0) return refuse(recommended[i], key, "not a user of the world");
            if (account.buddies.count(uid) != 0) return refuse(recommended[i], key, "already a buddy");
            account.recommended.push_back(uid);
        }
    }

    const Json::Value& games = root["games"];
    if (!games.isNull()) {
        if (!r.array(games, "games")) return done();
        for (Json::ArrayIndex i = 0; i < games.size(); ++i) {
            const std::string key = Reader::index("games", i);
            const Json::Value& g = games[i];
            Game game;
            // "id" and "name" are mandatory. The chain ends at the first failure, so that is the
            // one reported.
            if (!r.object(g, key, {"id", "name", "flag"}) || !r.u32(g["id"], key + ".id", game.id, true) ||
                !r.text(g["name"], key + ".name", game.name) ||
                (g.isMember("flag") && !r.u32(g["flag"], key + ".flag", game.flag))) {
                return done();
            }
            // Refused because the assignment below would replace the earlier game of the same id.
            if (world.games.count(game.id) != 0) return refuse(g["id"], key + ".id", "game id listed twice");
            world.games[game.id] = game;
        }
    }

    const Json::Value& themes = root["themes"];
    if (!themes.isNull()) {
        if (!r.array(themes, "themes")) return done();
        for (Json::ArrayIndex i = 0; i < themes.size(); ++i) {
            uint32_t id = 0;
            if (!r.u32(themes[i], Reader::index("themes", i), id, true)) return done();
            world.themes.push_back(id);
        }
    }

    const Json::Value& startup = root["startup"];
    if (!startup.isNull()) {
        if (!r.object(startup, "startup", {"region", "latestVersion", "minVersion", "text", "files"})) return done();
        Startup& s = world.startup;
        // Each key may be missing on its own and then keeps the default of the startup record.
        if ((startup.isMember("region") && !r.text(startup["region"], "startup.region", s.region)) ||
            (startup.isMember("latestVersion") && !r.u32(startup["latestVersion"], "startup.latestVersion", s.latestVersion)) ||
            (startup.isMember("minVersion") && !r.u32(startup["minVersion"], "startup.minVersion", s.minVersion)) ||
            (startup.isMember("text") && !r.text(startup["text"], "startup.text", s.text))) {
            return done();
        }
        if (startup.isMember("files")) {
            const Json::Value& files = startup["files"];
            if (!r.array(files, "startup.files")) return done();
            for (Json::ArrayIndex i = 0; i < files.size(); ++i) {
                const std::string key = Reader::index("startup.files", i);
                DataFile file;
                // A file entry needs both keys; its version may be 0, its id may not.
                if (!r.object(files[i], key, {"id", "version"}) || !r.u32(files[i]["id"], key + ".id", file.id, true) ||
                    !r.u32(files[i]["version"], key + ".version", file.version)) {
                    return done();
                }
                s.files.push_back(file);
            }
        }
    }

    // 0 is refused, so a heartbeat interval that comes from a file is at least one second.
    if (root.isMember("heartbeat") && !r.u32(root["heartbeat"], "heartbeat", world.heartbeatSeconds, true)) return done();

    // The only place where `out` is written. It replaces the caller's world as a whole and merges
    // nothing into it.
    out = std::move(world);
    return true;
}

}  // namespace ZefTest
