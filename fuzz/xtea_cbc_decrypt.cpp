// Fuzz target: XTEA-CBC decryption and what is built on it. The first 16 bytes of the input are
// the key, the rest the ciphertext.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "host/basekit/Logger.h"
#include "host/cipherkit/CipherPayload.h"
#include "host/cipherkit/CryptUtil.h"
#include "schema/ZefData.pb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = (Logger::setStderrLevel(4), true);
    (void)quiet;
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::string keyBytes = input.size() >= 16 ? input.substr(0, 16) : std::string(16, '\0');
    const std::string cipher = input.size() >= 16 ? input.substr(16) : input;
    uint32_t key[4];
    CryptUtil::XteaKeyFromBytes(keyBytes, key);

    std::string plain;
    if (CryptUtil::XteaCbcDecrypt(plain, cipher, key)) {
        // Padding is canonical and the IV fixed, so a ciphertext that deciphers is exactly what
        // enciphering its plaintext gives.
        std::string again;
        if (!CryptUtil::XteaCbcEncrypt(again, plain, key) || again != cipher) std::abort();
    } else if (!plain.empty()) {
        std::abort();  // a refused ciphertext leaves nothing behind
    }

    std::string inflated;
    CryptUtil::TEADecryptAndUncompress(reinterpret_cast<const unsigned char*>(cipher.data()),
                                       static_cast<int>(cipher.size()), key, inflated, size_t(1) << 20);

    ZefData::ClientPacketHeader header;
    CryptUtil::DecryptPayload(cipher, keyBytes, header);
    CryptUtil::DecryptPayload(cipher, input.substr(0, 15), header);
    return 0;
}
