#pragma once

#include <boost/filesystem/path.hpp>

namespace ZefFile {

class ZefPathHelper {
public:
    // The application's main folder, where its resources live.
    static boost::filesystem::path getAppMainFolder();
};

}  // namespace ZefFile
