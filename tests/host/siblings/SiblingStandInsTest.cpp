#include "host/siblings/ChatModuleStandIns.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>

#include <memory>
#include <thread>
#include <vector>

#include "host/linkhub/Keys.h"
#include "host/linkhub/ObjBase.h"
#include "runtime/ObjectGetters.h"
#include "tests/support/TestHost.h"

namespace {

// Registers a stand-in under a key as the interface a module asks for.
template <class Interface, class Impl>
std::shared_ptr<void> offer(const wchar_t* key, const std::shared_ptr<Impl>& impl) {
    return Framework::GetObjBase()->registerClass(
        key, [impl]() -> void* { return static_cast<Interface*>(impl.get()); }, [](void*) {});
}

TEST(SiblingStandIns, ChatModuleAnswersWhatWasPlantedAndRecordsEachQuestion) {
    ZefTest::TestHost host;
    auto sessions = std::make_shared<ZefIm::MessageSessionManagerStandIn>();
    auto rooms = std::make_shared<ZefIm::TalkRoomManagerStandIn>();
    auto k1 = offer<ZefIm::IMessageSessionManager>(Keys::kMessageSessionManager, sessions);
    auto k2 = offer<ZefIm::ITalkRoomManager>(Keys::kTalkRoomManager, rooms);
    auto registry = Framework::GetObjBase();

    // Plants one answer only: kind 1, user 42, flags 0x100. The look-ups below vary one of the two
    // key parts at a time.
    sessions->setSession(1, 42, 0x100);
    auto sessionManager = registry->getObject<ZefIm::IMessageSessionManager>(Keys::kMessageSessionManager);
    ASSERT_TRUE(sessionManager);
    // Starts as a real session with flags 7, so reading 0x100 afterwards proves that the call
    // filled in the planted answer.
    boost::shared_ptr<ZefIm::MessageSession> session(new ZefIm::MessageSession{7});
    EXPECT_TRUE(sessionManager->getMessageSession(1, 42, session));
    ASSERT_TRUE(session);
    EXPECT_EQ(session->flags, 0x100u);
    // Another kind or another user: no session, and a stale pointer is emptied.
    EXPECT_FALSE(sessionManager->getMessageSession(2, 42, session));
    EXPECT_FALSE(session);
    EXPECT_FALSE(sessionManager->getMessageSession(1, 43, session));
    // Questions without an answer are recorded too, in the order they were asked.
    EXPECT_EQ(sessions->requests(), (std::vector<std::pair<int, uint64_t>>{{1, 42}, {2, 42}, {1, 43}}));

    // The two halves of the room id differ, so a look-up that mixed them up or compared only one
    // would be caught by the swapped id below.
    rooms->setRoom({5, 6}, {42, "room", "Room Forty-Two"});
    auto roomManager = registry->getObject<ZefIm::ITalkRoomManager>(Keys::kTalkRoomManager);
    ASSERT_TRUE(roomManager);
    ZefIm::TalkRoomInfo info;
    EXPECT_TRUE(roomManager->getTalkRoomInfo({5, 6}, info));
    EXPECT_EQ(info.roomNumber, 42u);
    EXPECT_EQ(info.name, "room");
    EXPECT_EQ(info.displayName, "Room Forty-Two");
    // An unknown room (the halves swapped) leaves the record as it was.
    ZefIm::TalkRoomInfo untouched{0, "", ""};
    EXPECT_FALSE(roomManager->getTalkRoomInfo({6, 5}, untouched));
    EXPECT_EQ(untouched.roomNumber, 0u);
    EXPECT_TRUE(untouched.name.empty() && untouched.displayName.empty());
    ASSERT_EQ(rooms->requests().size(), 2u);
    // The second request is the failed one. Its first half is 6, so the id was recorded as asked.
    EXPECT_EQ(rooms->requests()[1].first, 6u);
}

TEST(SiblingStandIns, TrayRecordsEveryPopUpWithItsOwnIdFromAnyThread) {
    ZefTest::TestHost host;
    auto tray = std::make_shared<ZefTray::ShelfAddonStandIn>();
    auto key = offer<ZefTray::IShelfAddon>(Keys::kShelfAddon, tray);
    auto shelf = getShelfAddon();
    ASSERT_TRUE(shelf);

    std::vector<boost::shared_ptr<Data::TrayNotificationInfo>> records;
    // Only the records' addresses travel through the stand-in, so any object stands for one.
    for (int i = 0; i < 8; ++i) {
        auto holder = boost::make_shared<int>(i);
        // Uses the aliasing constructor of shared_ptr: the record shares ownership of the int but
        // points at its address under another type. The int is still freed as an int, and the
        // pointer must never be dereferenced as a notification.
        records.emplace_back(holder, reinterpret_cast<Data::TrayNotificationInfo*>(holder.get()));
    }
    std::vector<unsigned> ids(records.size());
    std::vector<std::thread> threads;
    for (size_t i = 0; i < records.size(); ++i) {
        // The index is captured by value because the loop goes on changing it. Each thread writes
        // only its own slot of ids, so the vector needs no lock, and the joins below make the
        // writes visible to this thread.
        threads.emplace_back([&, i] { ids[i] = shelf->showNotification(records[i]); });
    }
    for (auto& t : threads) t.join();

    // Ids are 1..n, each given once, and the record shown under id n is the n-th recorded.
    const auto shown = tray->shown();
    ASSERT_EQ(shown.size(), records.size());
    // One slot more than there are records, because ids start at 1 and index this vector directly.
    // Slot 0 stays unused.
    std::vector<bool> seen(records.size() + 1, false);
    for (size_t i = 0; i < records.size(); ++i) {
        // The range checks are assertions because the id is used as an index right after. An id of
        // 0 or one above the count would reach outside shown.
        ASSERT_GE(ids[i], 1u);
        ASSERT_LE(ids[i], records.size());
        EXPECT_FALSE(seen[ids[i]]);
        seen[ids[i]] = true;
        // Id 3, for example, must belong to the record at shown[2], whichever thread got it.
        EXPECT_EQ(shown[ids[i] - 1].get(), records[i].get());
    }
}

}  // namespace
