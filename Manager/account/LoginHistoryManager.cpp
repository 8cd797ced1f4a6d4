#include "Manager/account/LoginHistoryManager.h"

#include <algorithm>
#include <map>
#include <utility>

#include <boost/make_shared.hpp>

#include "host/basekit/Clock.h"
#include "host/basekit/Logger.h"
#include "host/cipherkit/CryptUtil.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "host/database/IDatabaseManager.h"
#include "runtime/ObjectGetters.h"
#include "runtime/task/TrackedTask.h"

namespace ZefCore {

namespace {

constexpr const char* kTag = "ZefLogin";

int32_t readInt(const Config::IZefConfig& config, uint32_t id, int32_t fallback) {
    int32_t value = fallback;
    config.getInt(id, value);
    return value;
}

}  // namespace

LoginHistoryManager::LoginHistoryManager() = default;

LoginHistoryManager::~LoginHistoryManager() { callbacks_.cancelAll(); }

void LoginHistoryManager::getLoginHistoryInfoList(std::vector<boost::shared_ptr<Data::LoginHistoryInfo>>& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!historyLoaded_) {
        historyLoaded_ = true;
        if (std::shared_ptr<Database::IDatabaseManager> db = getDatabaseManager()) db->getLoginHistoryInfoList(history_);
    }
    for (const Data::LoginHistoryInfo& entry : history_) out.push_back(boost::make_shared<Data::LoginHistoryInfo>(entry));
}

void LoginHistoryManager::getLoginInfoList(std::vector<boost::shared_ptr<Data::LoginInfo>>& out) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!loginsLoaded_) {
        loginsLoaded_ = true;
        if (std::shared_ptr<Database::IDatabaseManager> db = getDatabaseManager()) db->getLoginInfoList(logins_);
        // An expired token is of no use for signing in; the database keeps its copy.
        for (Data::LoginInfo& record : logins_) {
            if (record.tokenExpiry > 0 && isExpired(record.tokenExpiry)) {
                Logger::LogA(0, kTag, "token_expired|expiry=%u", static_cast<unsigned>(record.tokenExpiry));
                CryptUtil::SecureWipe(record.credential);
                record.credential.clear();
                record.tokenId = 0;
            }
        }
    }
    for (const Data::LoginInfo& record : logins_) out.push_back(boost::make_shared<Data::LoginInfo>(record));
}

void LoginHistoryManager::removeLoginInfo(uint64_t uid) {
    if (Framework::moveToLogicThread(callbacks_, this, &LoginHistoryManager::removeLoginInfo, uid)) return;
    std::lock_guard<std::mutex> lock(mutex_);
    auto it = std::find_if(logins_.begin(), logins_.end(), [uid](const Data::LoginInfo& r) { return r.uid == uid; });
    if (it != logins_.end()) logins_.erase(it);
    // Also when nothing matched in memory: the list may not have been loaded yet.
    if (std::shared_ptr<Database::IDatabaseManager> db = getDatabaseManager()) db->deleteLoginInfo(uid);
}

bool LoginHistoryManager::isExpired(int64_t time) {
    return static_cast<uint64_t>(time) < static_cast<uint64_t>(Clock::wallSeconds());
}

bool LoginHistoryManager::isPersonalPC() {
    std::lock_guard<std::mutex> lock(personalMutex_);
    if (!personal_) personal_ = computePersonalPC();
    return *personal_;
}

bool LoginHistoryManager::computePersonalPC() {
    std::shared_ptr<Config::IZefConfig> config = getConfig();
    if (!config) {
        ZEF_VERIFY("Failed to get config");
        return false;
    }
    bool flag = false;
    if (config->getBool(Config::Ids::kTreatAsPersonalPc, flag) && flag) {
        Logger::LogA(1, kTag, "personal_pc_arg");
        return true;
    }
    flag = false;
    if (config->getBool(Config::Ids::kIsPersonalPc, flag) && flag) {
        Logger::LogA(1, kTag, "personal_pc_conf");
        return true;
    }

    std::vector<boost::shared_ptr<Data::LoginHistoryInfo>> history;
    getLoginHistoryInfoList(history);
    const int64_t manyAccountsSize = readInt(*config, Config::Ids::kManyAccountsHistorySize, 20);
    const int64_t manyAccountsMax = readInt(*config, Config::Ids::kManyAccountsMaxDistinct, 5);
    const int64_t singleAccountSize = readInt(*config, Config::Ids::kSingleAccountHistorySize, 5);
    // Compared with unsigned spans: a negative value is never exceeded.
    const uint64_t minSpan = static_cast<uint64_t>(static_cast<int64_t>(readInt(*config, Config::Ids::kSingleAccountMinSpan, 86400)));
    const int64_t count = static_cast<int64_t>(history.size());

    if (count < singleAccountSize) {
        Logger::LogA(1, kTag, "not_personal_pc|his=%u", static_cast<unsigned>(count));
        return false;
    }

    // One account logged in on every one of the last few logins, over more than the span.
    const size_t singleCount = static_cast<size_t>(std::max<int64_t>(singleAccountSize, 0));
    if (singleCount > 0) {
        const uint64_t uid = history[0]->uid;
        uint64_t earliest = history[0]->time, latest = history[0]->time;
        bool oneAccount = true;
        for (size_t i = 0; i < singleCount; ++i) {
            if (history[i]->uid != uid) {
                oneAccount = false;
                break;
            }
            earliest = std::min(earliest, history[i]->time);
            latest = std::max(latest, history[i]->time);
        }
        const uint64_t span = latest - earliest;
        if (oneAccount && span > minSpan) {
            Logger::LogA(1, kTag, "personal_pc|timest=%llu", static_cast<unsigned long long>(span));
            config->setBool(Config::Ids::kIsPersonalPc, true);
            return true;
        }
    }

    if (count < manyAccountsSize) {
        Logger::LogA(1, kTag, "not_personal_pc|acc=%u", 0u);
        return false;
    }

    // Few accounts over a longer stretch, one of them spanning more than the span.
    std::map<uint64_t, std::pair<uint64_t, uint64_t>> spans;  // uid -> (earliest, latest)
    const size_t manyCount = static_cast<size_t>(std::max<int64_t>(manyAccountsSize, 0));
    for (size_t i = 0; i < manyCount; ++i) {
        const Data::LoginHistoryInfo& entry = *history[i];
        auto inserted = spans.emplace(entry.uid, std::make_pair(entry.time, entry.time));
        if (!inserted.second) {
            inserted.first->second.first = std::min(inserted.first->second.first, entry.time);
            inserted.first->second.second = std::max(inserted.first->second.second, entry.time);
        }
    }
    uint64_t best = 0;
    for (const auto& item : spans) best = std::max(best, item.second.second - item.second.first);
    const int64_t accounts = static_cast<int64_t>(spans.size());
    if (accounts > manyAccountsMax || best <= minSpan) {
        Logger::LogA(1, kTag, "not_personal_pc|acc=%u", static_cast<unsigned>(accounts));
        return false;
    }
    Logger::LogA(1, kTag, "personal_pc|acc=%u", static_cast<unsigned>(accounts));
    config->setBool(Config::Ids::kIsPersonalPc, true);
    return true;
}

bool LoginHistoryManager::canRememberPassword(unsigned options) {
    if (!(options & Data::LoginInfo::kOptionRememberPassword)) return false;
    return (options & Data::LoginInfo::kOptionRememberOnAnyPC) || isPersonalPC();
}

bool LoginHistoryManager::canAutoLogin(unsigned options) {
    if (options & Data::LoginInfo::kOptionAutoLoginOff) return false;
    return (options & Data::LoginInfo::kOptionAutoLoginOnAnyPC) || isPersonalPC();
}

bool LoginHistoryManager::rememberPasswordBehaviour(uint64_t uid) {
    std::shared_ptr<Database::IDatabaseManager> db = getDatabaseManager();
    if (!db) {
        ZEF_VERIFY("Failed to get db manager");
        return false;
    }
    Data::LoginInfo record;
    return db->getLoginInfo(uid, record) && canRememberPassword(record.options);
}

bool LoginHistoryManager::autoLoginBehaviour(uint64_t uid) {
    std::shared_ptr<Database::IDatabaseManager> db = getDatabaseManager();
    if (!db) {
        ZEF_VERIFY("Failed to get db manager");
        return false;
    }
    Data::LoginInfo record;
    return db->getLoginInfo(uid, record) && canAutoLogin(record.options);
}

}  // namespace ZefCore
