#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

namespace ZefUpdate {

// Where the downloaded client installer is kept: the configured path for the running client's
// version mode (mode 1 has a path of its own). Empty when none is configured.
std::wstring getInstallerPath();

// The folder a downloaded installer must lie in: "installer" in the host's data folder; empty
// while the host has set no data folder.
boost::filesystem::path getInstallerFolder();

// Whether the file at `path` may be started as the installer. Nothing says what the installer
// should be (no size or digest comes with it), so this guards where it lies and who can change
// it: a regular file (not a symlink) directly in the installer folder, owned by this user and
// writable by nobody else, in a folder of the same owner that nobody else may write into.
// Otherwise false, with the level-2 line "installer_refused|path=%s, reason=%s".
bool checkInstaller(const std::wstring& path);

}  // namespace ZefUpdate
