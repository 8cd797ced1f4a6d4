/*
 * Signs a test in to a login server and records what the network manager reports. A caller
 * connects first; prepare then fetches S1 and S2, clientKey derives K from them, and login sends
 * its data enciphered under K. signIn runs the steps after connecting in that order. Status
 * changes, replies and pushes land in shared recorders, and the helpers find their own event by
 * counting what was recorded before they acted, so one client handles one request at a time.
 */
#pragma once

// The client side of the login exchange, built only from the real network manager and the
// host's crypto calls (never from the server's code), for driving ZefTest::LoginServer.
#include <boost/make_shared.hpp>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "host/cipherkit/CipherPayload.h"
#include "host/cipherkit/CryptUtil.h"
#include "host/net/ZefNetworkManager.h"
#include "schema/ZefData.pb.h"
#include "tests/host/net/NetTestSupport.h"

namespace LoginTest {

using namespace NetTest;

// The header and body keep their default values until an answer has arrived, so look at `arrived`
// before reading an error code.
struct Answer {
    bool arrived = false;
    ZefData::ClientPacketHeader header;
    std::string body;
};

// A tokenId of 0 or an empty captcha string means that the field is left out of the request
// altogether.
struct PrepareArgs {
    uint32_t type = 0;
    std::string account;
    uint32_t version = 1000;
    uint64_t tokenId = 0;
    std::string captchaKey;
    std::string captchaAnswer;
};

// What the module derives: K = SHA-256(H + S2), H = upper-case hex of SHA-256(password + S1)
// for type 0, the stored credential otherwise.
inline std::string clientKey(uint32_t type, const std::string& credential, const std::string& s1,
                             const std::string& s2, bool upperCase = true) {
    const std::string text =
        type == 0 ? CryptUtil::HexEncode(CryptUtil::Sha256(credential + s1), upperCase) : credential;
    // The result is the raw 32-byte digest, not hex. The first digest enters as text, so its
    // letter case changes K: upperCase = false yields a key that a server using upper case does
    // not share.
    return CryptUtil::Sha256(text + s2);
}

class Client {
public:
    explicit Client(const std::string& address) {
        net_->addConnectionStatusListener(listener_);
        net_->addReplyHandler(replyHandler_);
        net_->addPushHandler(pushHandler_);
        net_->setServerAddresses({address});
    }
    ~Client() { net_->stop(); }

    bool connect() {
        // Counting before the attempt keeps a quick event from being missed: on a new client
        // `before` is 0, and item 0 is the outcome.
        const size_t before = statuses->size();
        if (!net_->connect() || !statuses->waitFor(before + 1)) return false;
        return statuses->items()[before].status == Net::kConnected;
    }

    // Sends and waits for the answer; `arrived` is false when none came.
    Answer call(unsigned command, boost::shared_ptr<google::protobuf::MessageLite> message = nullptr,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        // The answer is matched by position, not by command or context: with 3 replies recorded,
        // the fourth is taken as this call's. Another request still waiting for its reply would
        // upset that.
        const size_t before = replies->size();
        const bool sent = message ? net_->sendRequest(command, message, Net::StatusCallback(), 0)
                                  : net_->sendEmptyRequest(command, Net::StatusCallback(), 0);
        Answer answer;
        if (!sent || !replies->waitFor(before + 1, timeout)) return answer;
        const ReplyEvent event = replies->items()[before];
        answer.arrived = true;
        answer.header = event.header;
        answer.body = event.reply;
        return answer;
    }

    // 256; on success S1 and S2 are filled.
    Answer prepare(const PrepareArgs& args, std::string* s1 = nullptr, std::string* s2 = nullptr) {
        ZefData::LoginPrepareRequestData data;
        data.set_login_kind(args.type);
        data.set_login_param1(0);
        data.set_account(args.account);
        data.set_login_param2(0);
        data.set_client_version(args.version);
        if (args.tokenId != 0) data.set_token_id(args.tokenId);
        if (!args.captchaKey.empty()) data.set_captcha_key(args.captchaKey);
        if (!args.captchaAnswer.empty()) data.set_captcha_answer(args.captchaAnswer);
        uint32_t key[4];
        EXPECT_TRUE(CryptUtil::GenerateRandomXteaKey(key));
        auto request = boost::make_shared<ZefData::LoginPrepareRequest>();
        request->set_data_key(CryptUtil::XteaKeyToBytes(key));
        std::string ciphertext;
        EXPECT_TRUE(CryptUtil::EncryptPayload(data, key, ciphertext));
        request->set_encrypted_data(ciphertext);
        Answer answer = call(256, request);
        // S1 and S2 come out when the caller passes both strings. Otherwise the reply is not
        // parsed here, which lets a test look into a broken one itself. The reply is deciphered
        // under its own data_key, not the request's.
        if (answer.arrived && answer.header.err() == 0 && s1 && s2) {
            ZefData::LoginPrepareReply reply;
            ZefData::LoginPrepareReplyData replyData;
            EXPECT_TRUE(reply.ParseFromString(answer.body));
            EXPECT_EQ(reply.data_key().size(), 16u);
            EXPECT_TRUE(CryptUtil::DecryptPayload(reply.encrypted_data(), reply.data_key(), replyData));
            *s1 = replyData.password_salt();
            *s2 = replyData.login_challenge();
        }
        return answer;
    }

    // 257 with field 1 = `credentialField`, enciphered under K's first 16 bytes.
    Answer login(const std::string& credentialField, const std::string& k, uint32_t mode = 1, uint32_t status = 1,
                 const std::string& machineId = "machine-1") {
        ZefData::LoginRequestData data;
        data.set_credential(credentialField);
        data.set_login_mode(mode);
        data.mutable_status()->set_online_status(status);
        if (!machineId.empty()) data.set_machine_id(machineId);
        auto request = boost::make_shared<ZefData::LoginRequest>();
        std::string ciphertext;
        EXPECT_TRUE(CryptUtil::EncryptPayload(data, k.substr(0, 16), ciphertext));
        request->set_encrypted_data(ciphertext);
        return call(257, request);
    }

    // A whole login; the reply data on success (uid 0 when it failed).
    ZefData::LoginReplyData signIn(const PrepareArgs& args, const std::string& credential, uint32_t* err = nullptr,
                                   uint32_t mode = 1) {
        std::string s1, s2;
        ZefData::LoginReplyData out;
        Answer a = prepare(args, &s1, &s2);
        // 0xFFFFFFFF stands for no answer, as opposed to a code from the server. A refused prepare
        // ends the sign-in here, and its code is what the caller sees.
        if (err) *err = a.arrived ? a.header.err() : 0xFFFFFFFFu;
        if (!a.arrived || a.header.err() != 0) return out;
        const std::string k = clientKey(args.type, credential, s1, s2);
        // Type 0 sends the password itself inside the enciphered data; the other types send K, and
        // the stored credential serves just for deriving it.
        Answer b = login(args.type == 0 ? credential : k, k, mode);
        if (err) *err = b.arrived ? b.header.err() : 0xFFFFFFFFu;
        if (!b.arrived || b.header.err() != 0) return out;
        ZefData::LoginReply reply;
        EXPECT_TRUE(reply.ParseFromString(b.body));
        EXPECT_TRUE(CryptUtil::DecryptPayload(reply.encrypted_data(), k.substr(0, 16), out));
        return out;
    }

    Net::ZefNetworkManager& net() { return *net_; }

    RecorderPtr<StatusEvent> statuses = makeRecorder<StatusEvent>();
    RecorderPtr<ReplyEvent> replies = makeRecorder<ReplyEvent>();
    RecorderPtr<PushEvent> pushes = makeRecorder<PushEvent>();

private:
    Net::ConnectionStatusListenerPtr listener_ = recordStatuses(statuses);
    Net::ReplyHandlerPtr replyHandler_ = recordReplies(replies);
    Net::PushHandlerPtr pushHandler_ = recordPushes(pushes);
    // Declared last because members are destroyed in reverse order: the manager goes first, while
    // the handlers and recorders still exist.
    std::unique_ptr<Net::ZefNetworkManager> net_ = std::make_unique<Net::ZefNetworkManager>();
};

}  // namespace LoginTest
