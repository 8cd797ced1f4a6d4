// Fuzz target: the discussion manager driven by discussion records, member lists, change replies,
// change pushes and synced discussion requests, between calls of its entry points. Whatever
// comes, no handler throws, the lists, the records and the member look-ups agree, and what is
// stored reads back as what is held.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "Manager/social/DiscussionManager.h"
#include "fuzz/support/FuzzCheck.h"
#include "fuzz/support/PacketRig.h"
#include "host/datamodel/DiscussionInfo.h"
#include "schema/Commands.h"

namespace {

using namespace ZefData::Cmd;
using Discussions = std::vector<boost::shared_ptr<Data::DiscussionInfo>>;

// Ids stay within 0 to 7, so that separate calls often meet the same discussion or member; byte 9,
// for example, gives id 1. Zero is included on purpose of the range, as an id like the others.
uint64_t smallId(ZefFuzz::Input& input) { return input.byte() % 8; }

// Gives zero to three ids, and the same one may come twice, so the manager also gets empty lists
// and duplicates.
std::vector<uint64_t> smallIds(ZefFuzz::Input& input) {
    std::vector<uint64_t> ids(input.byte() % 4);
    for (uint64_t& id : ids) id = smallId(input);
    return ids;
}

// Every discussion held (deleted ones too) by id, each once.
std::map<uint64_t, Data::DiscussionInfo> allOf(ZefCore::DiscussionManager& discussions) {
    Discussions list;
    discussions.getAllDiscussionList(list);
    std::map<uint64_t, Data::DiscussionInfo> byId;
    for (const auto& info : list) {
        FUZZ_CHECK(info != nullptr);
        // emplace() reports false for a key already present, so a discussion listed twice fails
        // here instead of being merged silently.
        FUZZ_CHECK(byId.emplace(info->id, *info).second);
    }
    return byId;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ZefFuzz::Input input(data, size);
    ZefFuzz::PacketRig rig;
    // User 1 lies within the range of smallId(), so the generated member lists, kicks and owner
    // transfers can name the own user as well as others.
    rig.fake<ZefTest::MyInfoManagerFake>().myUid = 1;
    {
        ZefCore::DiscussionManager discussions;
        const std::vector<ZefFuzz::PacketRig::Action> actions{
            [&](ZefFuzz::Input& in) {
                std::unordered_map<uint64_t, uint32_t> versions;
                // A repeated id keeps one entry with the version read last, and the map may be
                // empty. Versions run from 0 to 3.
                for (uint64_t id : smallIds(in)) versions[id] = in.byte() % 4;
                discussions.syncDiscussionIdList(versions);
            },
            [&](ZefFuzz::Input& in) { discussions.queueDiscussionUidListGetRequest(smallId(in)); },
            [&](ZefFuzz::Input& in) {
                // The id is read in a statement of its own, here and in the actions below. C++
                // leaves the order in which arguments are evaluated open, so two reads inside one
                // call could take the input bytes in either order and a saved input might replay
                // differently.
                const uint64_t id = smallId(in);
                discussions.setDiscussionAsPermament(id, in.byte() & 1);
            },
            [&](ZefFuzz::Input& in) {
                // One byte gives the length, 0 to 7, and the name follows. Name and members are
                // read first, which leaves a single read within the call.
                const std::string name = in.bytes(in.byte() % 8);
                const std::vector<uint64_t> members = smallIds(in);
                discussions.createDiscussion(name, members, in.byte());
            },
            [&](ZefFuzz::Input& in) { discussions.leaveDiscussion(smallId(in)); },
            [&](ZefFuzz::Input& in) {
                const uint64_t id = smallId(in);
                discussions.modifyDiscussionName(id, in.bytes(in.byte() % 8));
            },
            [&](ZefFuzz::Input& in) {
                const uint64_t id = smallId(in);
                discussions.inviteMembersToDiscussion(id, smallIds(in));
            },
            [&](ZefFuzz::Input& in) {
                const uint64_t id = smallId(in);
                discussions.kickMemberFromDiscussion(id, smallId(in));
            },
            [&](ZefFuzz::Input& in) {
                const uint64_t id = smallId(in);
                discussions.kickMembersFromDiscussion(id, smallIds(in));
            },
            [&](ZefFuzz::Input& in) {
                const uint64_t id = smallId(in);
                discussions.setDiscussionLocalValue(id, in.u16());
            },
            [&](ZefFuzz::Input& in) {
                const uint64_t id = smallId(in);
                discussions.transferDiscussionOwner(id, smallId(in));
            },
        };
        rig.run(input,
                {kDiscussionCreate, kDiscussionInfoGet, kDiscussionInfoModify, kDiscussionUidListGet,
                 kDiscussionInvite, kDiscussionLeave, kDiscussionKick, kDiscussionInfoNotify},
                actions);

        // The record of every discussion agrees with the look-ups by id and by member.
        const std::map<uint64_t, Data::DiscussionInfo> held = allOf(discussions);
        Discussions live, deleted;
        discussions.getDiscussionList(live);
        discussions.getDeletedDiscussionList(deleted);
        // Live and deleted lists together must account for every record: with three live and two
        // deleted discussions, allOf() has to hold five.
        FUZZ_CHECK(live.size() + deleted.size() == held.size());
        for (const auto& info : deleted) FUZZ_CHECK(info && info->deleted && discussions.isDiscussionDeleted(info->id));
        for (const auto& entry : held) {
            const Data::DiscussionInfo& info = entry.second;
            FUZZ_CHECK(discussions.hasDiscussion(info.id));
            boost::shared_ptr<Data::DiscussionInfo> one;
            FUZZ_CHECK(discussions.getDiscussionInfo(info.id, one) && one && one->name == info.name);
            std::set<uint64_t> members;
            // The whole set is compared, so a member too many fails as well as one missing.
            FUZZ_CHECK(discussions.getDiscussionMembers(info.id, members) && members == info.members);
            for (uint64_t uid : info.members) {
                FUZZ_CHECK(discussions.isMemberOfDiscussion(info.id, uid));
                std::set<uint64_t> ids;
                discussions.getDiscussionIdsOfMember(uid, ids);
                // Only a live discussion has to appear among its member's discussions; for a
                // deleted one either answer is accepted.
                FUZZ_CHECK(info.deleted || ids.count(info.id) != 0);
            }
        }
        // Has to come before the second manager loads: a write still on its way would look like a
        // difference between stored and held records.
        rig.drain();

        // What is stored is what is held.
        ZefCore::DiscussionManager stored;
        // The load runs on the logic thread, and the line below reads its result, so it must be
        // complete when this call returns.
        ZefFuzz::onLogicThread([&] { stored.initFromDatabase(); });
        const std::map<uint64_t, Data::DiscussionInfo> reread = allOf(stored);
        // Ids are unique in both maps, so equal sizes and finding each held id below prove that
        // the two sets of ids are the same.
        FUZZ_CHECK(reread.size() == held.size());
        for (const auto& entry : held) {
            const auto found = reread.find(entry.first);
            FUZZ_CHECK(found != reread.end());
            // The comparison covers the name, the members and the deleted mark; other fields of
            // the record are not compared.
            FUZZ_CHECK(found->second.name == entry.second.name && found->second.members == entry.second.members &&
                  found->second.deleted == entry.second.deleted);
        }
    }
    return 0;
}
