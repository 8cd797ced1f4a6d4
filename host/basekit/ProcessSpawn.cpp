#include "host/basekit/ProcessSpawn.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include "host/basekit/Logger.h"

extern char** environ;

namespace {

const char* const kTag = "ZefProcess";

#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
#define ZEF_HAVE_ADDCLOSEFROM 1
#endif

// Closes every descriptor from 3 on in the child, so nothing the host holds open (sockets, the
// database, the log) leaks into it, whether or not it was opened close-on-exec.
int addCloseFrom3(posix_spawn_file_actions_t* actions) {
#ifdef ZEF_HAVE_ADDCLOSEFROM
    return posix_spawn_file_actions_addclosefrom_np(actions, 3);
#else
    // The descriptors open now; one opened by another thread meanwhile is missed, so this form
    // is only as good as that thread's close-on-exec flag.
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir) return errno;
    const int own = ::dirfd(dir);
    int rc = 0;
    while (dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        if (*end || end == entry->d_name || fd < 3 || fd == own) continue;
        const int flags = ::fcntl(static_cast<int>(fd), F_GETFD);
        if (flags < 0 || (flags & FD_CLOEXEC)) continue;
        if ((rc = posix_spawn_file_actions_addclose(actions, static_cast<int>(fd))) != 0) break;
    }
    ::closedir(dir);
    return rc;
#endif
}

// Waits for the child on a thread of its own, so no zombie stays behind; it touches nothing but
// the child's id.
void reap(pid_t pid) {
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

}  // namespace

bool ProcessSpawner::createProcess(const std::string& path, const std::vector<std::string>& args, pid_t* pidOut) {
    if (path.empty()) {
        errno = ENOENT;
        return false;
    }
    std::vector<char*> argv;
    argv.reserve(args.size() + 2);
    argv.push_back(const_cast<char*>(path.c_str()));
    for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    int rc = posix_spawn_file_actions_init(&actions);
    if (rc != 0) {
        errno = rc;
        return false;
    }
    rc = posix_spawnattr_init(&attr);
    if (rc != 0) {
        posix_spawn_file_actions_destroy(&actions);
        errno = rc;
        return false;
    }
    // The calling thread's mask and the host's handlers are no business of the child.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    if (rc == 0) rc = addCloseFrom3(&actions);
    if (rc == 0) rc = posix_spawnattr_setsigmask(&attr, &none);
    if (rc == 0) rc = posix_spawnattr_setsigdefault(&attr, &all);
    if (rc == 0) rc = posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    if (rc == 0) rc = posix_spawn(&pid, path.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);

    if (rc != 0) {
        // The arguments are not logged: they may carry anything.
        Logger::LogA(2, kTag, "create_process_failed|path=%s, err=%d", path.c_str(), rc);
        errno = rc;
        return false;
    }
    reap(pid);
    Logger::LogA(1, kTag, "create_process|path=%s, pid=%d, argc=%zu", path.c_str(), static_cast<int>(pid), args.size());
    if (pidOut) *pidOut = pid;
    return true;
}
