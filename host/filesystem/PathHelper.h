#pragma once

#include <boost/filesystem/path.hpp>

namespace fshelper {

class PathHelper {
public:
    // The application folder: the folder of the running executable unless the host set another.
    static boost::filesystem::path getAppFolder();
    static void setAppFolder(const boost::filesystem::path& folder);
    // The folder of the running executable ("." when it cannot be told).
    static boost::filesystem::path executableFolder();
    // The host's data folder (log, configuration store, database); empty until the host sets it.
    static boost::filesystem::path getProgramDataFolder();
    static void setProgramDataFolder(const boost::filesystem::path& folder);
    // Gives the owner read and write access to the file at `path` and takes every execute bit
    // away; other bits stay. False when it is no regular file or its mode cannot be changed.
    static bool ensureFilePermissions(const boost::filesystem::path& path);
};

}  // namespace fshelper
