#pragma once

#include <cstdint>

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
    // The same, with the number of the setting in force (each set gives a new one, from 1 on; 0
    // before the first), so that what was made for one data folder is not taken for the next.
    static boost::filesystem::path getProgramDataFolder(uint64_t& generation);
    static void setProgramDataFolder(const boost::filesystem::path& folder);
    // Gives the owner read and write access to the file at `path` and takes every execute bit
    // away; other bits stay. False when it is no regular file or its mode cannot be changed.
    static bool ensureFilePermissions(const boost::filesystem::path& path);
};

}  // namespace fshelper
