#pragma once

#include <boost/filesystem/path.hpp>

namespace fshelper {

class PathHelper {
public:
    // The application folder: the folder of the running executable unless the host set another.
    static boost::filesystem::path getAppFolder();
    static void setAppFolder(const boost::filesystem::path& folder);
};

}  // namespace fshelper
