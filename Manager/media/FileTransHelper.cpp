#include "Manager/media/FileTransHelper.h"

#include <algorithm>
#include <cstring>
#include <string>

#include <boost/shared_ptr.hpp>

#include "Manager/account/ISessionManager.h"
#include "Manager/social/IMyInfoManager.h"
#include "host/basekit/IAppVersion.h"
#include "host/basekit/Logger.h"
#include "host/basekit/StringUtil.h"
#include "host/datamodel/TokenInfo.h"
#include "runtime/ObjectGetters.h"

namespace ZefCore {

namespace {

const char kTag[] = "FileTransHelper";

// Copies `text` into a 1024-byte field, cut so the field keeps its terminating zero.
template <size_t N>
void putText(char (&field)[N], const std::string& text) {
    std::memset(field, 0, N);
    std::memcpy(field, text.data(), std::min(text.size(), N - 1));
}

}  // namespace

FileTransHelper::FileTransHelper() {
    FileSender::UserInfo& user = area_.user;
    user.fixedValue = 5;
    putText(user.fixedText2, "null");
    putText(user.fixedText1, "4");

    auto appVersion = getAppVersion();
    if (!appVersion) {
        ZEF_VERIFY("failed to get app version");
    } else {
        putText(user.appVersion, ZefUtils::WideToUtf8(appVersion->getVersionText()));
    }

    user.userID = fetchMyUid();
    if (user.userID == 0) ZEF_VERIFY("Failed to get my id");
}

FileTransHelper::~FileTransHelper() = default;

uint64_t FileTransHelper::fetchMyUid() {
    auto myInfo = getMyInfoManager();
    uint64_t uid = 0;
    if (!myInfo || !myInfo->getMyUid(uid)) return 0;
    return uid;
}

void FileTransHelper::refresh(bool token) {
    // A block made before sign-in would otherwise carry user id 0 for good: ask again while
    // it is unknown.
    bool needUid;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        needUid = area_.user.userID == 0;
    }
    const uint64_t uid = needUid ? fetchMyUid() : 0;

    // Fetched outside the lock: the session manager may block this thread until the token comes.
    boost::shared_ptr<Data::TokenInfo> fetched;
    bool haveToken = false;
    if (token) {
        auto session = getSessionManager();
        if (!session) {
            ZEF_VERIFY("Failed to get session manager");
        } else {
            haveToken = session->getSessionToken(fetched, 0) && fetched && !fetched->token.empty();
        }
    }
    // A cut token is a wrong credential: keep the old one instead.
    if (haveToken && fetched->token.size() >= sizeof(area_.user.userToken)) {
        Logger::LogA(2, kTag, "session_token_too_long|len=%zu", fetched->token.size());
        haveToken = false;
    }

    std::lock_guard<std::mutex> lock(mutex_);
    if (uid != 0 && area_.user.userID == 0) area_.user.userID = uid;
    if (haveToken) putText(area_.user.userToken, fetched->token);
}

const FileSender::UserInfo* FileTransHelper::getUser() {
    refresh(true);
    return &area_.user;
}

void FileTransHelper::copyUser(FileSender::UserInfo& out) {
    refresh(true);
    std::lock_guard<std::mutex> lock(mutex_);
    out = area_.user;
}

void FileTransHelper::copyUserWithoutToken(FileSender::UserInfo& out) {
    refresh(false);
    std::lock_guard<std::mutex> lock(mutex_);
    out = area_.user;
    std::memset(out.userToken, 0, sizeof(out.userToken));
}

}  // namespace ZefCore
