#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/shared_ptr.hpp>

#include "host/datamodel/DataFwd.h"
#include "host/framework/SignalManager2.h"

// The module's named signals: the free emit function, the catalogue of the 80 signals the
// module creates while it loads, and the names it hears that other modules create.

// Emits `name` with `Sig` through the process's signal manager: every handler connected to the
// created signal runs on this thread before the call returns. A name nobody created calls
// nothing. The module's usual way to emit.
template <class Sig, class... A, std::enable_if_t<std::is_function<Sig>::value, int> = 0>
void emitNamedSignal(const std::string& name, const A&... args) {
    SingletonT<Framework::SignalManager2>::getInstance()->emitSignal<Sig>(name, args...);
}
// The same for a name given as text (a literal, a catalogue entry): no string is made.
template <class Sig, class... A, std::enable_if_t<std::is_function<Sig>::value, int> = 0>
void emitNamedSignal(const char* name, const A&... args) {
    SingletonT<Framework::SignalManager2>::getInstance()->emitSignal<Sig>(name, args...);
}

namespace NamedSignals {
namespace detail {
template <class Sig>
struct EmitAs;
// The parameters are the signature's own, so each argument converts as in a plain call, and
// one that does not convert (or a wrong count) does not compile.
template <class... P>
struct EmitAs<void(P...)> {
    static void emit(const char* name, P... args) { ::emitNamedSignal<void(P...)>(name, args...); }
};
template <class T, class = void>
struct IsDescriptor : std::false_type {};
template <class T>
struct IsDescriptor<T, std::void_t<typename T::Sig, decltype(T::name)>> : std::true_type {};
}  // namespace detail
}  // namespace NamedSignals

// The usual form: the catalogue entry gives the name and the signature,
//   emitNamedSignal<NamedSignals::BuddyDeleted>(err, uid);
template <class Descriptor, class... A,
          std::enable_if_t<NamedSignals::detail::IsDescriptor<Descriptor>::value, int> = 0>
auto emitNamedSignal(A&&... args)
    -> decltype(NamedSignals::detail::EmitAs<typename Descriptor::Sig>::emit(Descriptor::name,
                                                                            std::forward<A>(args)...)) {
    NamedSignals::detail::EmitAs<typename Descriptor::Sig>::emit(Descriptor::name, std::forward<A>(args)...);
}

// The catalogue, in creation order: X(Name, Signature). The names are the module's signal
// interface: other modules hear them by these exact names, odd spellings included
// ("MyUserKezUnfoUpdated"). Every argument is taken by value.
#define ZEF_NAMED_SIGNAL_CATALOGUE(X) \
    X(LoginError, void(unsigned int, boost::shared_ptr<Data::LoginInfo>)) \
    X(LoginStatusError, void(unsigned int, boost::shared_ptr<Data::LoginInfo>)) \
    X(LoginConnectToNetworkFailed, void()) \
    X(LoginPreLoginNotReady, void()) \
    X(NewCaptcha, void(std::wstring)) \
    X(LoginComplete, void(boost::shared_ptr<Data::LoginInfo>)) \
    X(InitInfoUdpPacketExceedThreshold, void()) \
    X(InitInfoReplySuccess, void(unsigned int, bool, bool, bool, std::string)) \
    X(CheckInstalledDownloaded, void()) \
    X(MyUserInfoUpdated, void(unsigned int, boost::shared_ptr<Data::UserInfo>, unsigned int)) \
    X(MyUserAccountingInfoUpdated, void(boost::shared_ptr<Data::UserAccountingInfo>)) \
    X(MyUserKezUnfoUpdated, void(boost::shared_ptr<Data::UserKezInfo>)) \
    X(MyUserStatusUpdated, void(unsigned int, unsigned int)) \
    X(MyBuddyRecommendListUpdated, void()) \
    X(UserBasicInfoListUpdated, void(std::vector<uint64_t>)) \
    X(UserZefInfoListUpdated, void(std::vector<uint64_t>)) \
    X(UserFullInfoListUpdated, void(std::vector<uint64_t>)) \
    X(UserKezInfoListUpdated, void(std::vector<uint64_t>)) \
    X(UserStatusesUpdated, void(std::map<uint64_t, unsigned int>)) \
    X(UserAppStatusesUpdated, void(std::vector<uint64_t>)) \
    X(UserInfoQueryReply, void(unsigned int, boost::shared_ptr<Data::UserInfo>)) \
    X(UserRecentGameListUpdated, void(uint64_t)) \
    X(UserGameInfoUpdated, void(uint64_t, unsigned int, boost::shared_ptr<Data::UserGameInfo>, unsigned int)) \
    X(UserGameIconUpdated, void(unsigned int, boost::filesystem::path)) \
    X(GameAppLiteInfoGet, void(std::vector<unsigned int>)) \
    X(BuddyListUpdated, void()) \
    X(BuddyInfoUpdated, void(unsigned int, boost::shared_ptr<Data::UserInfo>, unsigned int)) \
    X(BuddyDeleted, void(unsigned int, uint64_t)) \
    X(BuddyAdded, void(boost::shared_ptr<Data::UserInfo>)) \
    X(BuddyAddRequestResult, void(unsigned int, uint64_t)) \
    X(BuddyKezInfoListUpdated, void()) \
    X(UserAvatarUpdated, void(uint64_t, std::wstring)) \
    X(GroupAvatarUpdated, void(uint64_t, std::wstring)) \
    X(MyAvatarUploadResult, void(bool)) \
    X(MyGroupAvatarUploadResult, void(bool)) \
    X(TagListUpdated, void()) \
    X(TagAdded, void(unsigned int, boost::shared_ptr<Data::TagInfo>)) \
    X(TagUpdated, void(unsigned int, boost::shared_ptr<Data::TagInfo>)) \
    X(TagDeleted, void(unsigned int, uint64_t)) \
    X(TagBuddyRelationsUpdated, void()) \
    X(TagBuddyRelationAdded, void(unsigned int, uint64_t, uint64_t)) \
    X(TagBuddyRelationDeleted, void(unsigned int, uint64_t, uint64_t)) \
    X(DiscussionManagerReady, void()) \
    X(DiscussionListUpdated, void(std::vector<uint64_t>)) \
    X(InvalidDiscussionListDeleted, void(std::vector<uint64_t>)) \
    X(OnePersonDiscussionGot, void(uint64_t)) \
    X(MembersAddedToDiscussion, void(uint64_t, std::vector<uint64_t>)) \
    X(MembersRemovedFromDiscussion, void(uint64_t, std::vector<uint64_t>)) \
    X(DiscussionCreated, void(unsigned int, boost::shared_ptr<Data::DiscussionInfo>, unsigned int)) \
    X(DiscussionLeft, void(unsigned int, uint64_t, bool)) \
    X(DiscussionInfoUpdated, void(unsigned int, boost::shared_ptr<Data::DiscussionInfo>)) \
    X(SessionTokenUpdated, void(unsigned int, boost::shared_ptr<Data::TokenInfo>)) \
    X(SessionKicked, void()) \
    X(ConnectionReconnect, void()) \
    X(ReconnectStatusUpdate, void(ReconnectStatus)) \
    X(OauthError, void(std::string)) \
    X(AboutToQuit, void()) \
    X(SettingsUpdated, void(boost::shared_ptr<Data::SettingsInfo>)) \
    X(SettingsFontZoomChanged, void(int)) \
    X(SettingsEmojiStyleChanged, void()) \
    X(CcuUpdated, void(unsigned int)) \
    X(MainUiReady, void()) \
    X(AnimateShowMainUi, void(int, int, int, int, int)) \
    X(MainWindowReadyToShow, void()) \
    X(SettingThemeThumbnailDownloaded, void(int)) \
    X(SettingThemeReloadPackedTheme, void()) \
    X(CaptureDeviceListUpdated, void()) \
    X(CaptureDeviceChange, void()) \
    X(CaptureVolumeUpdated, void(int, unsigned int)) \
    X(CaptureMuteStatusChanged, void(bool, unsigned int)) \
    X(BoostValueChanged, void(int, unsigned int, bool)) \
    X(PlaybackDeviceListUpdated, void()) \
    X(PlaybackDeviceChange, void()) \
    X(PlaybackMuteStatusChanged, void(bool, unsigned int)) \
    X(PlaybackVolumeUpdated, void(int, unsigned int)) \
    X(DampenerUpdated, void(int, unsigned int)) \
    X(DampenerMuteStatusChanged, void(bool, unsigned int)) \
    X(EnableSpeaking, void(bool, bool)) \
    X(CaptureVolumeAutoAdjusted, void(int)) \
    X(BoostValueAutoAdjusted, void(int))

// One descriptor per catalogued signal: NamedSignals::BuddyDeleted::name is "BuddyDeleted",
// NamedSignals::BuddyDeleted::Sig its signature; emitNamedSignal<NamedSignals::BuddyDeleted>(...)
// takes both from it.
namespace NamedSignals {

#define ZEF_DECLARE_NAMED_SIGNAL(Name, ...)          \
    struct Name {                                   \
        static constexpr const char* name = #Name;  \
        using Sig = __VA_ARGS__;                    \
    };
ZEF_NAMED_SIGNAL_CATALOGUE(ZEF_DECLARE_NAMED_SIGNAL)
#undef ZEF_DECLARE_NAMED_SIGNAL

constexpr size_t kCatalogueSize = 80;

// Signals the module connects to but never creates: other modules create and emit them. The
// arguments are those the module's handlers are connected with.
constexpr const char* kInstallerDownloaded = "InstallerDownloaded";  // ()
constexpr const char* kNotificationResult =
    "NotificationResult";  // (unsigned int, boost::shared_ptr<Data::MessageInfo::SysMessageInfo>, unsigned int)
constexpr const char* kFileDownloaded = "FileDownloaded";                  // (unsigned int, unsigned int)
constexpr const char* kAppLaunched = "AppLaunched";                        // (unsigned int, unsigned int, unsigned int)
constexpr const char* kAppQuit = "AppQuit";                                // (unsigned int, unsigned int, unsigned int)
constexpr const char* kVoxhallRoomJoined = "VoxhallRoomJoined";            // (bool, boost::shared_ptr<Data::VoxhallRoomInfo>)
constexpr const char* kTalkRoomLeft = "TalkRoomLeft";                      // (unsigned int, uint64_t, bool)
constexpr const char* kUserAddedToBlackList = "UserAddedToBlackList";      // (uint64_t)
constexpr const char* kBuddyBlacklisted = "BuddyBlacklisted";              // (uint64_t)
constexpr const char* kZefBaseCaptureDeviceChanged = "ZefBaseCaptureDeviceChanged";          // (GUID)
constexpr const char* kZefBaseCaptureDeviceListUpdated = "ZefBaseCaptureDeviceListUpdated";  // (GUID)

constexpr const char* kHeardSignalNames[] = {
    kInstallerDownloaded, kNotificationResult, kFileDownloaded, kAppLaunched,
    kAppQuit, kVoxhallRoomJoined, kTalkRoomLeft, kUserAddedToBlackList,
    kBuddyBlacklisted, kZefBaseCaptureDeviceChanged, kZefBaseCaptureDeviceListUpdated,
};

}  // namespace NamedSignals

// Holds one reference to each catalogued signal while the module is loaded.
using NamedSignalHolder = std::shared_ptr<nsNamedSigslot::ObjectContainer<nsNamedSigslot::ObjectBase>>;

// Creates the 80 catalogued signals in catalogue order into a new holder. Handlers connected to
// a name before stay connected. A name that another module already bound to other arguments is
// refused (logged) and left out of the holder.
NamedSignalHolder createNamedSignals();
