#pragma once

#include <cstdint>
#include <string>

// The numbered values zefcrashwriter commits and the crash tests look for.
namespace ZefTest {

inline uint32_t crashConfigId(uint64_t n) { return 60000u + static_cast<uint32_t>(n); }
inline std::string crashAccount(uint64_t n) { return "crash-account-" + std::to_string(n); }
inline std::string crashCredential(uint64_t n) { return "crash-secret-" + std::to_string(n); }

}  // namespace ZefTest
