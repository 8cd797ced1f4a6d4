#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>

#include "Manager/media/IThemeManager.h"
#include "host/net/IZefHttpDownloader.h"
#include "runtime/task/CallbackHolder.h"

namespace ZefCore {

// The theme manager. The table is guarded by a recursive lock, the selection by a plain one,
// always taken table first. The skin change notifier is called and signals are emitted with
// neither held. Slots 6-8, the download operations and their completions run on the logic
// thread (they move themselves there); the getters run anywhere. Registry object, deleted
// through its interface.
class ThemeManager : public IThemeManager {
public:
    // Where theme files are fetched from unless the configuration names another address.
    static constexpr const char* kDefaultBaseUrl = "https://theme.zef.invalid/zef/pc/theme/";
    static constexpr int kPackedThemeId = 1;
    static constexpr int kCustomThemeId = 0;

    ThemeManager();
    ~ThemeManager() override;
    ThemeManager(const ThemeManager&) = delete;
    ThemeManager& operator=(const ThemeManager&) = delete;

    void init() override;
    int getSelectedThemeId() override;
    int getAppliedThemeId() override;
    bool getThemeInfo(int id, ThemeInfo& out) override;
    void getThemeList(std::vector<ThemeInfo>& out) override;
    void addCustomTheme(const ThemeInfo& info) override;
    void setSelectedTheme(int id) override;
    void refreshTheme(int id) override;

    // The theme cache folder and the file names of a packed or official theme in it.
    static boost::filesystem::path themeCacheFolder();
    static std::wstring getThemeImagePath(int id);
    static std::wstring getThemeThumbnailPath(int id);
    // The id a stored image path names: the stem of its file name as a 32-bit decimal integer.
    static bool parseThemeIdFromPath(const std::wstring& path, int& id);

    // Start the downloads of the missing official thumbnails / of one theme's missing image.
    void downloadMissingThumbnails();
    void downloadThemeImage(int id);
    // Download completions; they arrive on the downloader's thread and move to the logic thread.
    void onThumbnailDownloaded(int id, unsigned taskId, Download::DownloadState state,
                               std::shared_ptr<Download::TaskInfo> task);
    void onImageDownloaded(int id, unsigned taskId, Download::DownloadState state,
                           std::shared_ptr<Download::TaskInfo> task);

private:
    // Table assembly, restore of the previous pick and the folders; all three run on init's thread.
    void loadPackedAndOfficialThemes();
    void loadPreviousTheme();
    void createDirectory();

    // Posts a download operation even on the logic thread, so that a getter never runs one
    // (and its signal) inside its caller's locks.
    void postDownloadMissingThumbnails();
    void postDownloadThemeImage(int id);
    // Starts one download into "<localPath>.part", with the table lock held. False when the
    // address is in flight already or there is no downloader.
    bool startDownload(int id, const std::wstring& url, const std::wstring& localPath, bool thumbnail);
    // After a successful transfer: checks the ".part" file as a JPEG and renames it over its
    // destination (given back in `path`). False, with the file removed, when either fails.
    static bool acceptDownloadedFile(const Download::TaskInfo& task, std::wstring& path);
    // Copies a user's picture to `destination` if it is a JPEG within the image caps; the
    // errno-style code of a failure in `err`.
    static bool copyCustomFile(const std::wstring& source, const std::wstring& destination, int& err);
    static void notifySkinChanged(const std::string& path);

    // Guarded by tableMutex_.
    std::map<int, ThemeInfo> themes_;
    std::wstring customImagePath_;
    std::wstring customThumbnailPath_;
    std::recursive_mutex tableMutex_;

    int selectedId_ = kPackedThemeId;
    std::mutex selectionMutex_;

    // Set at construction.
    std::wstring baseUrl_;
    std::shared_ptr<Download::IZefHttpDownloader> downloader_;

    // Logic thread only: the addresses whose downloads run.
    std::set<std::wstring> inFlight_;

    Framework::CallbackHolder callbacks_;
};

}  // namespace ZefCore
