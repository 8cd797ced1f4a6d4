#pragma once

#include <cstddef>
#include <string>

namespace ZefApp {

// A password file holds one password line; anything larger is not one.
constexpr size_t kMaxPasswordFileBytes = 4096;

// The first line of the password file, its line end dropped. The file is opened without
// following a final symbolic link and without blocking, and must be a regular file of at most
// kMaxPasswordFileBytes that group and others may neither read nor write; otherwise, or when it
// holds no password, false with the reason in `error`. Nothing is read before those checks.
bool readPasswordFile(const std::string& path, std::string& password, std::string& error);

// One line from standard input; the terminal's echo is off while it is typed.
bool readPasswordStdin(std::string& password, std::string& error);

}  // namespace ZefApp
