#pragma once

#include <string>

#include <boost/filesystem/path.hpp>

namespace ZefFile {

class ZefPathHelper {
public:
    // The application's main folder, where its resources live.
    static boost::filesystem::path getAppMainFolder();
    // The folder the application is installed in (the installer's target folder).
    static boost::filesystem::path getAppRootFolder();
    // The folder now in force for received files: the one the user chose (configuration id
    // kDefaultFileSaveDir) when set, else "Downloads" in the user's home folder.
    static std::wstring getDefaultFileSavePath();
    // The folder now in force for installed applications: the one the user chose (id
    // kAppInstallRootPath) when set, else "apps" in the host's data folder.
    static std::wstring getDefaultAppInstallPath();
};

}  // namespace ZefFile
