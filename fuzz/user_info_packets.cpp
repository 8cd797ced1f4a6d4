// Fuzz target: the user-information cache driven by user records (289-291), Kez records,
// buddy lists and buddy changes, status and record pushes, searches and synced buddy requests,
// between calls of its entry points. Whatever comes, no handler throws, the buddy list and the
// rest of the cache agree, and what is stored reads back as what is held.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "Manager/social/UserInfoManager.h"
#include "fuzz/support/FuzzCheck.h"
#include "fuzz/support/PacketRig.h"
#include "host/datamodel/UserInfo.h"
#include "schema/Commands.h"

namespace {

using namespace ZefData::Cmd;
using Users = std::vector<boost::shared_ptr<Data::UserInfo>>;

uint64_t smallId(ZefFuzz::Input& input) { return input.byte() % 8; }

std::vector<uint64_t> smallIds(ZefFuzz::Input& input) {
    std::vector<uint64_t> ids(input.byte() % 4);
    for (uint64_t& id : ids) id = smallId(input);
    return ids;
}

std::set<uint64_t> uidsOf(const Users& users) {
    std::set<uint64_t> uids;
    for (const auto& user : users) {
        FUZZ_CHECK(user != nullptr);
        FUZZ_CHECK(uids.insert(user->uid).second);
    }
    return uids;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ZefFuzz::Input input(data, size);
    ZefFuzz::PacketRig rig;
    rig.fake<ZefTest::MyInfoManagerFake>().myUid = 1;
    {
        ZefCore::UserInfoManager users;
        const std::vector<ZefFuzz::PacketRig::Action> actions{
            [&](ZefFuzz::Input&) { users.sendBuddyInfoListGetRequest(); },
            [&](ZefFuzz::Input&) { users.updateAllBuddyZefInfo(); },
            [&](ZefFuzz::Input& in) { users.sendUpdateUserBasicInfoListRequest(smallIds(in)); },
            [&](ZefFuzz::Input& in) { users.sendUpdateUserZefInfoListRequest(smallIds(in)); },
            [&](ZefFuzz::Input& in) { users.sendUpdateUserFullInfoListRequest(smallIds(in)); },
            [&](ZefFuzz::Input& in) { users.sendUpdateUserKezInfoListRequest(smallIds(in)); },
            [&](ZefFuzz::Input& in) {
                const std::string text = in.bytes(in.byte() % 8);
                users.queryUserInfo(text, in.byte() % 3);
            },
            [&](ZefFuzz::Input& in) {
                const uint64_t uid = smallId(in);
                users.renameBuddy(uid, in.bytes(in.byte() % 8));
            },
            [&](ZefFuzz::Input& in) { users.deleteBuddy(smallId(in)); },
            [&](ZefFuzz::Input& in) {
                const uint64_t uid = smallId(in);
                const std::vector<uint64_t> ids = smallIds(in);
                const std::string text = in.bytes(4);
                users.requestBuddyAdd(uid, ids, text, in.bytes(4));
            },
            [&](ZefFuzz::Input& in) {
                boost::shared_ptr<Data::UserInfo> info;
                users.getUserInfoWithRefresh(smallId(in), info);
            },
            [&](ZefFuzz::Input& in) {
                std::vector<uint64_t> found;
                const std::string text = in.bytes(in.byte() % 4);
                users.searchUsers(text, found, in.byte() & 1);
            },
        };
        rig.run(input,
                {kUserBasicInfoListGet, kUserZefInfoListGet, kUserFullInfoListGet, kUserInfoQuery, kBuddyUidListGet,
                 kBuddyInfoListGet, kBuddyRename, kBuddyDelete, kUserKezInfoListGet, kUserBuddyRecommendListGet,
                 kRequestBuddyAdd, kUserStatusNotify, kUserInfoNotify, kBuddyNotify},
                actions);

        // Buddies and other users apart, each once, each with its record.
        Users buddies, others, online;
        users.getBuddyList(buddies);
        users.getNonBuddyUserList(others);
        users.getOnlineBuddyList(online);
        const std::set<uint64_t> buddyIds = uidsOf(buddies);
        for (uint64_t uid : uidsOf(others)) FUZZ_CHECK(buddyIds.count(uid) == 0 && !users.isBuddy(uid));
        for (uint64_t uid : buddyIds) {
            FUZZ_CHECK(users.isBuddy(uid));
            // A buddy list may name a buddy without sending the basic record (it comes on demand):
            // the buddy is held, and its record is given once it is complete.
            boost::shared_ptr<Data::UserInfo> info;
            FUZZ_CHECK(users.getUserInfo(uid, info) == users.hasUserInfo(uid));
            FUZZ_CHECK(!info || info->uid == uid);
        }
        for (uint64_t uid : uidsOf(online)) FUZZ_CHECK(buddyIds.count(uid) != 0 && users.isOnline(uid));
        rig.drain();

        // What is stored is what is held.
        ZefCore::UserInfoManager stored;
        ZefFuzz::onLogicThread([&] { stored.initFromDatabase(); });
        Users storedBuddies;
        stored.getBuddyList(storedBuddies);
        FUZZ_CHECK(uidsOf(storedBuddies) == buddyIds);
    }
    return 0;
}
