#pragma once

// Checked rules of threads and lifetimes. Debug, test and sanitizer builds define ZEF_CHECKS:
// there a broken rule logs where it happened ("check_failed|...") and aborts, so a test fails at
// the first wrong call rather than with a race much later. Release builds compile the thread
// checks out; a base left attached is then detached late, silently, as before.
namespace Framework {

#if defined(ZEF_CHECKS)
inline constexpr bool kChecksEnabled = true;

// Logs the failure with its place, on the log and on stderr, and aborts.
[[noreturn]] void checkFailed(const char* what, const char* function, const char* file, int line);

// Aborts unless the caller runs on the process task pool's thread of that name.
void assertOnThread(const char* threadName, const char* function = __builtin_FUNCTION(),
                    const char* file = __builtin_FILE(), int line = __builtin_LINE());
#else
inline constexpr bool kChecksEnabled = false;

inline void assertOnThread(const char*) {}
#endif

// Called by a base's destructor that finds itself still attached: the derived class's
// destructor did not detach it first, so a delivery may have reached a half-destroyed object.
// Aborts in checked builds; otherwise does nothing (the base then detaches itself).
void reportNotDetached(const char* base);

}  // namespace Framework
