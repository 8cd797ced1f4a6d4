#pragma once

#include "host/framework/Checks.h"
#include "runtime/ThreadNames.h"

namespace Framework {

// Aborts in checked builds unless called on the logic thread (see host/framework/Checks.h).
//
// Where to call it: first thing in the logic-thread half of every typed handler (just after its
// moveToLogicThread line) and in the private methods that change state confined to the logic
// thread. State a class lets change on any thread under its own lock gets no assertion.
#if defined(ZEF_CHECKS)
inline void assertOnLogicThread(const char* function = __builtin_FUNCTION(), const char* file = __builtin_FILE(),
                                int line = __builtin_LINE()) {
    assertOnThread(ZEF_THREADNAME_COMMON_LOGIC, function, file, line);
}
#else
inline void assertOnLogicThread() {}
#endif

}  // namespace Framework
