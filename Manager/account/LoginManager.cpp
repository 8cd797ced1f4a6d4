#include "Manager/account/LoginManager.h"

#include <boost/make_shared.hpp>
#include <json/value.h>

#include "Manager/updates/IStatsManager.h"
#include "host/basekit/IAppVersion.h"
#include "host/basekit/Logger.h"
#include "host/basekit/MachineId.h"
#include "host/cipherkit/CipherPayload.h"
#include "host/cipherkit/CryptUtil.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "host/config/Uptime.h"
#include "host/siblings/ILoginModuleManager.h"
#include "runtime/ObjectGetters.h"
#include "runtime/net/PacketDispatch.h"
#include "runtime/net/RecordCheck.h"
#include "runtime/net/RequestResults.h"
#include "runtime/signal/NamedSignals.h"
#include "runtime/task/ThreadCheck.h"
#include "runtime/task/TrackedTask.h"
#include "schema/Commands.h"
#include "schema/ZefData.pb.h"

namespace ZefCore {

namespace {

const char* const kTag = "ZefLogin";
constexpr unsigned kResultOutdatedClient = 104;
constexpr unsigned kStatsIndex = 16;

// Serials of attempts, unique in the process so that two login managers never take each
// other's replies for their own.
std::atomic<unsigned long long> g_lastSerial{0};

unsigned long long nextSerial() {
    unsigned long long serial = ++g_lastSerial;
    if (serial == 0) serial = ++g_lastSerial;  // 0 means "no attempt"
    return serial;
}

// Overwrites key material through a volatile pointer, so the stores are not optimised away.
void wipe(void* data, size_t length) {
    volatile unsigned char* p = static_cast<volatile unsigned char*>(data);
    while (length-- > 0) *p++ = 0;
}

void wipe(std::string& text) {
    if (!text.empty()) wipe(&text[0], text.size());
}

void wipeKey(uint32_t key[4]) { wipe(key, 4 * sizeof(uint32_t)); }

}  // namespace

LoginManager::LoginManager() {
    attachC2STunnel();
    attachConnectionStatusListener();
}

LoginManager::~LoginManager() {
    detachConnectionStatusListener();
    detachC2STunnel();
    callbacks_.cancelAll();
    wipeKey(connectionKey_);
}

// --- Entry points -------------------------------------------------------------------------------

void LoginManager::setPreLoginReady(bool ready) {
    boost::shared_ptr<Data::LoginInfo> waiting;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        preLoginReady_ = ready;
        if (ready && !current_.account.empty()) waiting = boost::make_shared<Data::LoginInfo>(current_);
    }
    if (waiting) login(waiting);
}

void LoginManager::login(boost::shared_ptr<Data::LoginInfo> record) {
    if (Framework::moveToLogicThread(callbacks_, this, &LoginManager::login, record)) return;
    Framework::assertOnLogicThread();
    if (!record) {
        ZEF_VERIFY("no login record");
        return;
    }
    if (attempt_.load() != 0) {
        Logger::LogA(2, kTag, "alread_process_login");
        return;
    }
    bool ready = false;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        current_ = *record;
        ready = preLoginReady_;
    }
    if (!ready) {
        // The record stays: setPreLoginReady(true) starts it later.
        emitNamedSignal<NamedSignals::LoginPreLoginNotReady>();
        return;
    }
    std::shared_ptr<Net::IZefNetworkManager> network = getNetworkManager();
    // Every connection from now on carries the sign-in before anything else.
    if (network) network->requireSignIn();
    if (!network || !network->connect()) {
        emitNamedSignal<NamedSignals::LoginConnectToNetworkFailed>();
        return;
    }
    sendLoginInfo();
}

void LoginManager::cancelLogin() { attempt_.exchange(0); }

void LoginManager::refreshCaptcha() {
    if (Framework::moveToLogicThread(callbacks_, this, &LoginManager::refreshCaptcha)) return;
    Framework::assertOnLogicThread();
    captcha_.requestCaptcha();
}

bool LoginManager::getLoginUid(uint64_t& uid, uint32_t& status) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (current_.uid == 0) return false;
    uid = current_.uid;
    status = current_.status;
    return true;
}

// --- The exchange -------------------------------------------------------------------------------

void LoginManager::sendLoginInfo() {
    Framework::assertOnLogicThread();
    Logger::LogA(1, kTag, "begin_process_login");

    std::shared_ptr<ZefUtils::IAppVersion> appVersion = getAppVersion();
    if (!appVersion) {
        // Version 0 would read as an outdated client: nothing goes out.
        ZEF_VERIFY("failed to get app version");
        emitNamedSignal<NamedSignals::LoginError>(1u, recordForSignal());
        return;
    }
    const uint32_t version = appVersion->getVersion();

    if (!current_.captchaAnswer.empty()) {
        const std::string key = captcha_.getCaptchaKey();
        std::lock_guard<std::mutex> lock(mutex_);
        current_.captchaKey = key;
    }

    ZefData::LoginPrepareRequestData data;
    data.set_login_kind(current_.loginType);
    data.set_login_param1(current_.loginParam1);
    data.set_account(current_.account);
    data.set_login_param2(current_.loginParam2);
    data.set_client_version(version);
    if (current_.tokenId != 0 && current_.loginType == 1) data.set_token_id(current_.tokenId);
    if (!current_.captchaKey.empty() && !current_.captchaAnswer.empty()) {
        data.set_captcha_key(current_.captchaKey);
        data.set_captcha_answer(current_.captchaAnswer);
    }

    uint32_t key[4] = {0, 0, 0, 0};
    std::string ciphertext;
    const bool sealed = CryptUtil::GenerateRandomXteaKey(key) && CryptUtil::EncryptPayload(data, key, ciphertext);
    if (!sealed) {
        wipeKey(key);
        Logger::LogA(3, kTag, "encrypt_login_data_failed");
        emitNamedSignal<NamedSignals::LoginError>(1u, recordForSignal());
        return;
    }
    auto request = boost::make_shared<ZefData::LoginPrepareRequest>();
    request->set_data_key(CryptUtil::XteaKeyToBytes(key));
    request->set_encrypted_data(ciphertext);
    wipeKey(key);

    const unsigned long long serial = nextSerial();
    attempt_.exchange(serial);
    // One that gets no answer comes back as a failure and ends the attempt (onGetPacketStatus).
    sendSignInRequest<ZefData::Cmd::kLoginPrepare>(&LoginManager::onLoginPrepareReply, serial, request);
}

void LoginManager::onLoginPrepareReply(unsigned command, unsigned result, unsigned serverTime,
                                       unsigned long long context, boost::shared_ptr<ZefData::LoginPrepareReply> reply,
                                       boost::shared_ptr<ZefData::LoginPrepareRequest> request) {
    if (Framework::moveToLogicThread(callbacks_, this, &LoginManager::onLoginPrepareReply, command, result,
                                     serverTime, context, reply, request)) {
        return;
    }
    Framework::assertOnLogicThread();
    if (endedWithoutReply(command, result, context)) return;
    if (context == 0 || attempt_.load() != context) {
        Logger::LogA(1, kTag, "drop_stale_login_rep|cmd=%u, err=%u", command, result);
        return;
    }
    if (result == kResultOutdatedClient) {
        // The login module takes over; the attempt stays busy until cancelLogin.
        if (std::shared_ptr<ZefLogin::ILoginManager> loginModule = getLoginModuleLoginManager()) {
            loginModule->notifyVersionOutdated();
        }
        return;
    }
    if (serverTime != 0) updateTimeDiff(serverTime);

    if (result != 0 || !reply || !reply->has_data_key() || !reply->has_encrypted_data()) {
        if (!endAttempt(context)) return;
        Logger::LogA(3, kTag, "on_login_prepare|err=%u", result);
        emitNamedSignal<NamedSignals::LoginError>(result, recordForSignal());
        return;
    }

    // A key field shorter than 16 bytes is refused before any of it is read.
    ZefData::LoginPrepareReplyData data;
    const bool readable = CryptUtil::DecryptPayload(reply->encrypted_data(), reply->data_key(), data) &&
                          data.has_password_salt() && data.has_login_challenge() && !current_.account.empty() &&
                          !current_.credential.empty();
    std::string derived;
    if (readable) {
        derived = derivePasswordKey(current_.loginType, current_.credential, data.password_salt(),
                                    data.login_challenge());
    }
    if (derived.size() != CryptUtil::kSha256Bytes) {
        failAttempt(context, 1, "decrypt_login_data_failed");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        current_.derivedKey = derived;
    }

    ZefData::LoginRequestData loginData;
    loginData.set_credential(current_.loginType == 0 ? current_.credential : derived);
    loginData.set_login_mode(current_.loginMode);
    ZefData::UserStatus* status = loginData.mutable_status();
    if (current_.uid != 0) status->set_uid(current_.uid);
    status->set_online_status(current_.status);
    loginData.set_machine_id(MachineId::get_id_bytes());

    std::string ciphertext;
    const bool sealed = CryptUtil::EncryptPayload(loginData, derived, ciphertext);
    wipe(derived);
    if (!sealed) {
        failAttempt(context, 1, "encrypt_login_data_failed");
        return;
    }
    auto loginRequest = boost::make_shared<ZefData::LoginRequest>();
    loginRequest->set_encrypted_data(ciphertext);
    sendSignInRequest<ZefData::Cmd::kLogin>(&LoginManager::onLoginReply, context, loginRequest);
}

std::string LoginManager::derivePasswordKey(uint32_t loginType, const std::string& credential,
                                            const std::string& salt, const std::string& challenge) {
    std::string text;
    if (loginType == 0) {
        std::string salted = credential + salt;
        const std::string inner = CryptUtil::Sha256(salted);
        wipe(salted);
        if (inner.size() != CryptUtil::kSha256Bytes) return std::string();
        text = CryptUtil::HexEncode(inner.data(), inner.size(), true);
    } else {
        text = credential;
    }
    text += challenge;
    std::string key = CryptUtil::Sha256(text);
    wipe(text);
    return key;
}

void LoginManager::updateTimeDiff(unsigned serverTime) {
    Framework::assertOnLogicThread();
    std::shared_ptr<Config::IZefConfig> config = getConfig();
    if (!config) {
        ZEF_VERIFY("Failed to get config");
        return;
    }
    // The store adds the same uptime back when it is asked for the server's time.
    const uint32_t offset = static_cast<uint32_t>(serverTime) - Config::machineUptimeSeconds();
    config->setUInt(Config::Ids::kServerTimeOffset, offset);
}

void LoginManager::onLoginReply(unsigned command, unsigned result, unsigned serverTime, unsigned long long context,
                                boost::shared_ptr<ZefData::LoginReply> reply,
                                boost::shared_ptr<ZefData::LoginRequest> request) {
    if (Framework::moveToLogicThread(callbacks_, this, &LoginManager::onLoginReply, command, result, serverTime,
                                     context, reply, request)) {
        return;
    }
    Framework::assertOnLogicThread();
    if (endedWithoutReply(command, result, context)) return;
    if (context == 0 || attempt_.load() != context) {
        Logger::LogA(1, kTag, "drop_stale_login_rep|cmd=%u, err=%u", command, result);
        return;
    }
    if (result != 0 || !reply || !reply->has_encrypted_data()) {
        if (!endAttempt(context)) return;
        Logger::LogA(3, kTag, "on_login_rep|err=%u", result);
        emitNamedSignal<NamedSignals::LoginError>(result, recordForSignal());
        return;
    }

    ZefData::LoginReplyData data;
    if (!CryptUtil::DecryptPayload(reply->encrypted_data(), current_.derivedKey, data) || !data.has_uid() ||
        !data.has_connection_key()) {
        failAttempt(context, 1, "decrypt_login_rep_info_failed");
        if (std::shared_ptr<IStatsManager> stats = getStatsManager()) {
            Json::Value record(Json::objectValue);
            record["category"] = "Login";
            record["action"] = "Info";
            record["index"] = kStatsIndex;
            record["int"] = static_cast<Json::Int>(current_.loginMode + 100);
            stats->recordUnsentJson(record);
        } else {
            Logger::LogA(3, "ZefStats", "invalid_stat_mgr");
        }
        return;
    }

    // A key of fewer than 16 bytes leaves the words zero and so counts as not valid. Without a
    // user id or a valid key there is no session to sign in to: the attempt fails.
    uint32_t key[4] = {0, 0, 0, 0};
    CryptUtil::XteaKeyFromBytes(data.connection_key(), key);
    const bool keyValid = key[0] != 0 && key[1] != 0 && key[2] != 0 && key[3] != 0;
    if (!Net::RecordCheck(kTag, command).key(data.uid(), "uid").rule(keyValid, "key_not_valid").accepted()) {
        wipeKey(key);
        if (endAttempt(context)) {
            emitNamedSignal<NamedSignals::LoginError>(Net::kResultRecordRefused, recordForSignal());
        }
        return;
    }
    std::copy(key, key + 4, connectionKey_);
    Logger::LogA(1, kTag, "update_key");
    if (std::shared_ptr<Net::IZefNetworkManager> network = getNetworkManager()) network->setConnectionKey(key);
    wipeKey(key);
    emitNamedSignal<NamedSignals::CheckInstalledDownloaded>();

    if (std::shared_ptr<IStatsManager> stats = getStatsManager()) {
        stats->recordInt("Login", "Info", kStatsIndex, static_cast<int32_t>(current_.loginMode));
    } else {
        Logger::LogA(3, "ZefStats", "invalid_stat_mgr");
    }
    Logger::LogA(1, kTag, "login_info|uid=%llu, mode=%u", static_cast<unsigned long long>(data.uid()),
                 current_.loginMode);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        current_.uid = data.uid();
        current_.loginTime = serverTime;
    }
    // What waited for the sign-in on this connection goes out now.
    if (std::shared_ptr<Net::IZefNetworkManager> network = getNetworkManager()) network->signedIn();
    // The attempt stays busy: the next login needs cancelLogin first.
    emitNamedSignal<NamedSignals::LoginComplete>(recordForSignal());
}

// --- Network events -----------------------------------------------------------------------------

void LoginManager::onC2SReply(const ZefData::ClientPacketHeader& header, unsigned long long context,
                              const char* reply, unsigned replyLength, const char* request, unsigned requestLength) {
    switch (header.cmd()) {
        case ZefData::Cmd::kLoginPrepare:
            Net::dispatchReply<ZefData::Cmd::kLoginPrepare>(this, &LoginManager::onLoginPrepareReply, header, context,
                                                            reply, replyLength, request, requestLength);
            break;
        case ZefData::Cmd::kLogin:
            Net::dispatchReply<ZefData::Cmd::kLogin>(this, &LoginManager::onLoginReply, header, context, reply,
                                                     replyLength, request, requestLength);
            break;
        default:
            break;
    }
}

void LoginManager::onConnectionStatus(int /*connectionId*/, Net::ConnectionStatus status, Net::ConnectionType type) {
    if (status == Net::kReadyForLogin) {
        // Requests sent while connecting are held and go out once the connection stands, so the
        // prepare request went already: sending it again would log in twice.
        Logger::LogA(2, kTag, "login_ignored_status|st=%d", static_cast<int>(status));
        return;
    }
    if (status == Net::kConnectFailed && type == Net::kMainConnection) onConnectFailed();
}

void LoginManager::onConnectFailed() {
    if (Framework::moveToLogicThread(callbacks_, this, &LoginManager::onConnectFailed)) return;
    Framework::assertOnLogicThread();
    // One failure signal per attempt: the held prepare request's status usually ended it first.
    if (attempt_.exchange(0) == 0) {
        Logger::LogA(1, kTag, "login_ignored_status|st=%d", static_cast<int>(Net::kConnectFailed));
        return;
    }
    emitNamedSignal<NamedSignals::LoginConnectToNetworkFailed>();
}

bool LoginManager::endedWithoutReply(unsigned command, unsigned result, unsigned long long context) {
    if (result != Net::kResultNotDelivered && result != Net::kResultTimedOut) return false;
    onGetPacketStatus(command, 0, result == Net::kResultTimedOut ? Net::kRequestTimedOut : Net::kRequestNotDelivered,
                      context);
    return true;
}

void LoginManager::onGetPacketStatus(unsigned command, unsigned reserved, unsigned status,
                                     unsigned long long context) {
    if (Framework::moveToLogicThread(callbacks_, this, &LoginManager::onGetPacketStatus, command, reserved, status,
                                     context)) {
        return;
    }
    Framework::assertOnLogicThread();
    if ((status != Net::kRequestNotDelivered && status != Net::kRequestTimedOut) ||
        (command != ZefData::Cmd::kLoginPrepare && command != ZefData::Cmd::kLogin)) {
        return;
    }
    if (!endAttempt(context)) {
        Logger::LogA(1, kTag, "drop_stale_login_status|cmd=%u, stas=%u", command, status);
        return;
    }
    Logger::LogA(3, kTag, "on_get_packet_status|stas=%u", status);
    emitNamedSignal<NamedSignals::LoginStatusError>(status, recordForSignal());
}

// --- Helpers ------------------------------------------------------------------------------------

bool LoginManager::endAttempt(unsigned long long serial) {
    if (serial == 0) return false;
    unsigned long long expected = serial;
    return attempt_.compare_exchange_strong(expected, 0);
}

void LoginManager::failAttempt(unsigned long long serial, unsigned code, const char* line) {
    if (!endAttempt(serial)) return;
    Logger::LogA(3, kTag, "%s", line);
    emitNamedSignal<NamedSignals::LoginError>(code, recordForSignal());
}

boost::shared_ptr<Data::LoginInfo> LoginManager::recordForSignal() const {
    // Every handler gets the record: the secrets stay here.
    auto copy = boost::make_shared<Data::LoginInfo>(current_);
    copy->credential.clear();
    copy->derivedKey.clear();
    return copy;
}

}  // namespace ZefCore
