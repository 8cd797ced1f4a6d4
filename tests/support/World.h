#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace ZefTest {

// The social world a test server serves: users with their profiles, statuses and running
// applications; per account its buddies, tags, settings and list versions; discussions with
// their members; the games of the application list, the themes and the start-up reply.
//
// A world is made once (generate, or load from a JSON file) as a template, and every account of
// the server is added to it: each account gets its own copy of the template's buddies, tags and
// settings, and becomes a member of every discussion of the template. A plain value: the session
// server keeps one under its lock and changes it as clients ask.
struct World {
    struct User {
        uint64_t uid = 0;
        std::string name;
        std::string profileText1;
        std::string avatar;  // 32 bytes (the avatar name), or empty: no picture of their own
        std::string signature;
        uint32_t profileNumber = 0;
        std::string profileText2;
        std::string profileText3;
        uint32_t basicVersion = 1;
        uint32_t zefVersion = 1;
        uint32_t status = 0;            // 0: offline
        std::vector<uint32_t> apps;     // applications running on the PC (class 1), oldest first
        // The property data a client uploaded for its own applications, by application id.
        std::map<uint32_t, std::string> appData;
        uint32_t kezPoints = 0;
        // Recently played games: game id and the recency value (larger: more recent).
        std::vector<std::pair<uint32_t, uint32_t>> recentGames;
    };

    struct Buddy {
        std::string remark;  // the name the account gave the buddy
        uint32_t value = 0;  // carried unchanged in the buddy record
    };

    struct UserDataItem {
        std::string value;
        uint32_t version = 1;
    };

    struct Account {
        uint64_t uid = 0;
        std::map<uint64_t, Buddy> buddies;
        std::map<uint64_t, std::string> tags;                    // tag id -> name
        std::map<uint64_t, std::set<uint64_t>> tagMembers;       // tag id -> uids
        uint32_t privacy = 7;                                    // bits 0x1, 0x2, 0x4
        std::string language;                                    // two-letter language id; empty: none stored
        std::string region;                                      // two-letter region; with language
        std::map<uint32_t, UserDataItem> userData;               // key (configuration id) -> item
        std::vector<uint64_t> recommended;                       // users suggested as buddies
        uint32_t accounting = 0;
        // List versions; each grows when its list changes.
        uint32_t uidListVersion = 1;
        uint32_t buddyInfoVersion = 1;      // buddy records (remark names)
        uint32_t buddyProfileVersion = 1;   // the buddies' basic records
        uint32_t tagListVersion = 1;
        uint32_t relationVersion = 1;
        uint32_t settingListVersion = 1;
        uint32_t userDataVersion = 1;
    };

    struct Discussion {
        uint64_t id = 0;
        std::string name;
        uint64_t owner = 0;
        uint32_t memberLimit = 200;
        uint32_t flags = 0;
        uint32_t infoVersion = 1;
        uint32_t memberListVersion = 1;
        std::set<uint64_t> members;
    };

    struct Game {
        uint32_t id = 0;
        std::string name;
        uint32_t flag = 1;  // bit 0: displayable; bit 1: not valid
        bool icon = true;   // the HTTP side serves an icon for it
    };

    struct DataFile {
        uint32_t id = 0;
        uint32_t version = 0;
    };

    struct Startup {
        std::string region = "SG";
        uint32_t latestVersion = 0;
        uint32_t minVersion = 0;
        std::string text;
        std::vector<DataFile> files;
    };

    std::map<uint64_t, User> users;  // every user, the accounts' own records included
    Account templateAccount;         // what each added account starts from (uid 0)
    User templateSelf;               // each added account's own record starts from it
    bool selfAvatar = false;         // whether the accounts' own records carry a picture
    std::map<uint64_t, Account> accounts;
    std::map<uint64_t, Discussion> discussions;
    std::map<uint32_t, Game> games;
    std::vector<uint32_t> themes;
    Startup startup;
    uint32_t heartbeatSeconds = 60;
    uint64_t nextDiscussionId = 1;
    uint64_t nextTagId = 1;

    // A deterministic world of `buddies` buddies (the same for every run): about a third of them
    // online, some running a game; a few tags and discussions, more with more buddies.
    static World generate(size_t buddies);

    // Reads a world from its JSON form (see jsonForm()). False with `error` naming the file and
    // the line, or the key, of the first fault.
    static bool load(const std::string& path, World& out, std::string& error);
    static bool parse(const std::string& text, const std::string& name, World& out, std::string& error);
    // The JSON form, for --help and the README.
    static const char* jsonForm();

    // Adds an account with its own record (name `account`); false when the uid is 0 or taken by
    // another user of the world. Its buddies, tags and settings are copies of the template's.
    bool addAccount(uint64_t uid, const std::string& account, std::string& error);

    // The avatar name of a user whose picture the HTTP side serves: 32 bytes derived from uid.
    static std::string avatarFor(uint64_t uid);
};

}  // namespace ZefTest
