// Fuzz target: the tag manager driven by the tag list, relation and change replies, the relation
// push and synced tag requests, between calls of its entry points. Whatever comes, no handler
// throws, the tags and relations held agree with each other both ways, and what is stored reads
// back as what is held.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

#include "Manager/social/TagManager.h"
#include "fuzz/support/FuzzCheck.h"
#include "fuzz/support/PacketRig.h"
#include "host/datamodel/TagInfo.h"
#include "schema/Commands.h"

namespace {

using namespace ZefData::Cmd;
using Tags = std::vector<boost::shared_ptr<Data::TagInfo>>;

// Small ids, so that what the input names meets what the replies carry.
uint64_t smallId(ZefFuzz::Input& input) { return input.byte() % 8; }

std::vector<uint64_t> smallIds(ZefFuzz::Input& input) {
    std::vector<uint64_t> ids(input.byte() % 4);
    for (uint64_t& id : ids) id = smallId(input);
    return ids;
}

std::map<uint64_t, std::string> namesOf(ZefCore::TagManager& tags) {
    Tags list;
    tags.getTagList(list, true);
    std::map<uint64_t, std::string> names;
    for (const auto& tag : list) {
        FUZZ_CHECK(tag != nullptr);
        FUZZ_CHECK(names.emplace(tag->id, tag->name).second);
    }
    return names;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ZefFuzz::Input input(data, size);
    ZefFuzz::PacketRig rig;
    {
        ZefCore::TagManager tags;
        const std::vector<ZefFuzz::PacketRig::Action> actions{
            [&](ZefFuzz::Input& in) {
                const unsigned listVersion = in.byte() % 3;
                tags.syncTagList(listVersion, in.byte() % 3);
            },
            [&](ZefFuzz::Input& in) { tags.syncTagBuddyList(in.byte() % 3); },
            [&](ZefFuzz::Input& in) { tags.addTag(in.bytes(in.byte() % 8)); },
            [&](ZefFuzz::Input& in) {
                const uint64_t id = smallId(in);
                tags.renameTag(id, in.bytes(in.byte() % 8));
            },
            [&](ZefFuzz::Input& in) { tags.removeTags(smallIds(in)); },
            [&](ZefFuzz::Input& in) {
                const uint64_t uid = smallId(in);
                tags.addTagsForUser(uid, smallIds(in));
            },
            [&](ZefFuzz::Input& in) {
                const uint64_t uid = smallId(in);
                tags.removeTagsForUser(uid, smallIds(in));
            },
            [&](ZefFuzz::Input& in) { tags.removeAllTagsForUser(smallId(in)); },
            [&](ZefFuzz::Input& in) {
                const uint64_t id = smallId(in);
                tags.updateUsersForTag(id, smallIds(in));
            },
            [&](ZefFuzz::Input& in) {
                const uint64_t id = smallId(in);
                tags.removeUsersFromTag(id, smallIds(in));
            },
        };
        rig.run(input,
                {kTagListGet, kTagAdd, kTagRename, kTagRemove, kTagBuddyListGet, kTagBuddyUpdate, kTagBuddyNotify,
                 kTagBuddyUpdateByTag},
                actions);

        // Tags by id, each once; every relation seen from both ends.
        const std::map<uint64_t, std::string> names = namesOf(tags);
        for (const auto& tag : names) {
            boost::shared_ptr<Data::TagInfo> info;
            FUZZ_CHECK(tags.getTagInfo(tag.first, info, true) && info && info->name == tag.second);
            FUZZ_CHECK(tags.hasTagName(tag.second));
        }
        for (uint64_t tagId = 0; tagId < 8; ++tagId) {
            for (uint64_t uid = 0; uid < 8; ++uid) {
                FUZZ_CHECK(tags.doesUserHaveTag(uid, tagId) == tags.doesTagHaveUser(tagId, uid));
            }
        }
        rig.drain();

        // What is stored is what is held.
        ZefCore::TagManager stored;
        ZefFuzz::onLogicThread([&] { stored.initFromDatabase(); });
        FUZZ_CHECK(namesOf(stored) == names);
    }
    return 0;
}
