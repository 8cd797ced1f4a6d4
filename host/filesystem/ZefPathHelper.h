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

    // "<data folder>/Morvia/zef/cache/avatar/", made (owner only) at the first call after the
    // host set its data folder. Ends in "/", so a file name is appended directly. Empty while the
    // host has set no data folder.
    static std::wstring getAvatarCacheFolder();
    // "<app folder>/res/avatar/packed/": the avatar pictures shipped with the client. Ends in "/".
    static std::wstring getPackedAvatarFolder();
    // "<app folder>/res/avatar/default.png": the picture of a user without an avatar.
    static std::wstring getDefaultUserAvatar();
};

// Whether `path` names an existing regular file (a symbolic link counts by what it points at).
bool isFileExists(const wchar_t* path);

}  // namespace ZefFile
