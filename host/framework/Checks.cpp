#include "host/framework/Checks.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/basekit/Logger.h"
#include "host/basekit/TaskPool.h"

namespace Framework {

#if defined(ZEF_CHECKS)

void checkFailed(const char* what, const char* function, const char* file, int line) {
    Logger::LogA(3, "ZefCheck", "check_failed|what=%s, at=%s@%s:%d", what, function, file, line);
    // The log may go to a file only; a death test and a developer both want the line on stderr.
    std::fprintf(stderr, "check_failed|what=%s, at=%s@%s:%d\n", what, function, file, line);
    std::fflush(stderr);
    std::abort();
}

void assertOnThread(const char* threadName, const char* function, const char* file, int line) {
    if (ZefTaskManager::TaskPool::getInstance()->IsInThread(threadName)) return;
    const std::string what = std::string("not_on_thread ") + threadName;
    checkFailed(what.c_str(), function, file, line);
}

void reportNotDetached(const char* base) {
    const std::string what = std::string("not_detached_by_owner ") + base;
    checkFailed(what.c_str(), "~", base, 0);
}

#else

void reportNotDetached(const char*) {}

#endif

}  // namespace Framework
