// Fuzz target: the own record driven by my full record, account information, profile and status
// replies, the Kez and accounting pushes and synced profile and status requests, between calls of
// its entry points. Whatever comes, no handler throws, my record stays mine, and what is stored
// reads back as what is held.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <boost/make_shared.hpp>

#include "Manager/social/MyInfoManager.h"
#include "fuzz/support/FuzzCheck.h"
#include "fuzz/support/PacketRig.h"
#include "host/datamodel/UserInfo.h"
#include "schema/Commands.h"

namespace {

using namespace ZefData::Cmd;

constexpr uint64_t kMyUid = 1;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ZefFuzz::Input input(data, size);
    ZefFuzz::PacketRig rig;
    {
        ZefCore::MyInfoManager me;
        me.setLoginData(kMyUid, 1);
        const std::vector<ZefFuzz::PacketRig::Action> actions{
            [&](ZefFuzz::Input&) { me.sendUserAccountInfoGetRequest(); },
            [&](ZefFuzz::Input& in) { me.setMyStatus(in.byte() % 8); },
            [&](ZefFuzz::Input& in) {
                auto info = boost::make_shared<Data::UserInfo>();
                info->uid = kMyUid;
                info->name = in.bytes(in.byte() % 8);
                me.updateMyUserInfo(info);
            },
            [&](ZefFuzz::Input&) { ZefFuzz::onLogicThread([&] { me.initFromDatabase(); }); },
        };
        rig.run(input,
                {kUserAccountInfoGet, kUserAccountingInfoNotify, kUserFullInfoListGet, kUserInfoUpdate,
                 kUserKezInfoNotify, kUserStatusUpdate},
                actions);

        uint64_t uid = 0;
        FUZZ_CHECK(me.getMyUid(uid) && uid == kMyUid);
        boost::shared_ptr<Data::UserInfo> mine;
        const bool hasRecord = me.getMyUserInfo(mine);
        if (hasRecord) FUZZ_CHECK(mine && mine->uid == kMyUid);
        boost::shared_ptr<Data::UserKezInfo> kez;
        me.getMyKezInfo(kez);
        std::string name;
        me.getMyDisplayName(name);
        rig.drain();

        // What is stored is what is held.
        if (hasRecord) {
            ZefCore::MyInfoManager stored;
            stored.setLoginData(kMyUid, 1);
            ZefFuzz::onLogicThread([&] { stored.initFromDatabase(); });
            boost::shared_ptr<Data::UserInfo> reread;
            FUZZ_CHECK(stored.getMyUserInfo(reread) && reread && reread->name == mine->name);
        }
    }
    return 0;
}
