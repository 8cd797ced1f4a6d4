/*
 * Reads one password line, from a file or from standard input, into the caller's string. The file
 * is opened first and then checked through its descriptor, so the checks and the read concern the
 * same file even if the path is changed meanwhile. Both ways share the size cap and finishLine,
 * and report a refusal as false with a reason in `error`.
 */
#include "app/PasswordInput.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/cipherkit/CryptUtil.h"

namespace ZefApp {

namespace {

// Drops a trailing carriage return (a file written on another system); false when nothing is left.
bool finishLine(std::string& password) {
    // Only one carriage return goes; trailing spaces count as part of the password.
    if (!password.empty() && password.back() == '\r') password.pop_back();
    return !password.empty();
}

}  // namespace

bool readPasswordFile(const std::string& path, std::string& password, std::string& error) {
    // O_NONBLOCK: a FIFO or a device would otherwise hold the open until someone writes to it.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        // With O_NOFOLLOW, opening a symbolic link fails with ELOOP.
        error = errno == ELOOP ? "password file " + path + " is a symbolic link; name the file itself"
                               : "cannot read password file " + path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = "password file " + path + " is not a regular file";
        return false;
    }
    // 066 covers read and write for group and others: 0640 & 066 is 040 and is refused, 0600 gives
    // 0 and passes.
    if ((st.st_mode & 066) != 0) {
        ::close(fd);
        error = "password file " + path + " must not be accessible by others (mode 0600)";
        return false;
    }
    if (st.st_size > static_cast<off_t>(kMaxPasswordFileBytes)) {
        ::close(fd);
        error = "password file " + path + " is too large (" + std::to_string(st.st_size) + " bytes; at most " +
                std::to_string(kMaxPasswordFileBytes) + ")";
        return false;
    }
    // One byte more than the cap tells a file that grew since fstat.
    char buffer[kMaxPasswordFileBytes + 1];
    size_t length = 0;
    bool failed = false;
    // A read may return less than asked, so this goes on until the file ends or the buffer is
    // full.
    while (length < sizeof buffer) {
        const ssize_t n = ::read(fd, buffer + length, sizeof buffer - length);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = true;
        if (n <= 0) break;
        length += static_cast<size_t>(n);
    }
    ::close(fd);
    if (!failed && length <= kMaxPasswordFileBytes) {
        const void* newline = std::memchr(buffer, '\n', length);
        // Without a newline the whole content is the password; "abc\ndef" gives "abc".
        password.assign(buffer, newline ? static_cast<const char*>(newline) - buffer : length);
    }
    // Done before the results are judged, so each return below comes after it.
    CryptUtil::SecureWipe(buffer, sizeof buffer);
    if (failed) {
        error = "cannot read password file " + path;
        return false;
    }
    if (length > kMaxPasswordFileBytes) {
        error = "password file " + path + " is too large (at most " + std::to_string(kMaxPasswordFileBytes) +
                " bytes)";
        return false;
    }
    if (!finishLine(password)) {
        error = "password file " + path + " is empty";
        return false;
    }
    return true;
}

// Characters are appended and `error` is tested at the end, so both strings must come in empty.
bool readPasswordStdin(std::string& password, std::string& error) {
    const bool terminal = ::isatty(STDIN_FILENO) == 1;
    termios saved {};
    if (terminal && ::tcgetattr(STDIN_FILENO, &saved) == 0) {
        termios quiet = saved;
        // Only the echo goes; line editing such as backspace still works.
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
        std::fprintf(stderr, "Password: ");
        std::fflush(stderr);
    }
    char c = 0;
    for (;;) {
        // One byte at a time, so input after the newline stays unread for others.
        const ssize_t n = ::read(STDIN_FILENO, &c, 1);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0 || c == '\n') break;
        // Standard input may be anything; a password line is short.
        if (password.size() >= kMaxPasswordFileBytes) {
            CryptUtil::SecureWipe(password);
            password.clear();
            error = "the password line on standard input is too long (at most " +
                    std::to_string(kMaxPasswordFileBytes) + " bytes)";
            // Leaves the loop instead of returning, so the terminal is still handled below.
            break;
        }
        password.push_back(c);
    }
    c = 0;
    if (terminal) {
        ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
        // The user's Enter was not echoed, so the line is ended here.
        std::fprintf(stderr, "\n");
    }
    if (!error.empty()) return false;
    if (!finishLine(password)) {
        error = "no password on standard input";
        return false;
    }
    return true;
}

}  // namespace ZefApp
