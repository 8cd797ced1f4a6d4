/*
 * Keeps a table of packed, official and custom themes, remembers which one is selected across
 * runs, and fetches official pictures that are not on disk. init() fills the paths, then the
 * table, then the folders, and finally restores the selection from the image path stored in the
 * config. Selecting a theme whose image exists changes the skin at once; otherwise the download's
 * completion does so, if that theme is still selected. Selection changes, downloads and
 * completions run on the logic thread, so inFlight_ is used there without a lock. tableMutex_
 * guards the table and selectionMutex_ the selected id, and where both are held the table's is
 * taken first.
 */
#include "Manager/media/ThemeManager.h"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

#include <boost/filesystem/operations.hpp>

#include "Manager/media/XmlThemeResource.h"
#include "Manager/social/IMyInfoManager.h"
#include "host/basekit/Logger.h"
#include "host/basekit/StringUtil.h"
#include "host/basekit/TaskPool.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"
#include "host/filesystem/PathHelper.h"
#include "host/filetransfer/ImageCheck.h"
#include "host/net/TempFileWriter.h"
#include "host/uibase/ISkinChangeNotifier.h"
#include "runtime/ObjectGetters.h"
#include "runtime/signal/NamedSignals.h"
#include "runtime/task/ThreadCheck.h"
#include "runtime/task/TrackedTask.h"

namespace ZefCore {

namespace {

const char* const kTag = "ZefTheme";
// startDownload appends this and destinationOf strips it again, so both have to use the same
// suffix.
const wchar_t* const kPartSuffix = L".part";

// The bare number matters: parseThemeIdFromPath reads the id back from this name, so "12.jpg" has
// to give 12.
std::string imageFileName(int id) { return std::to_string(id) + ".jpg"; }
std::string thumbnailFileName(int id) { return std::to_string(id) + ".thumbnail.jpg"; }

std::wstring toWide(const boost::filesystem::path& path) { return ZefUtils::Utf8ToWide(path.string()); }
std::string toUtf8(const std::wstring& text) { return ZefUtils::WideToUtf8(text); }

bool isRegularFile(const std::wstring& path) {
    if (path.empty()) return false;
    boost::system::error_code error;
    return boost::filesystem::is_regular_file(boost::filesystem::path(toUtf8(path)), error);
}

// A failure is logged but not returned, so callers carry on and a later write into the folder
// fails instead.
void ensureDirectory(const boost::filesystem::path& folder) {
    boost::system::error_code error;
    if (boost::filesystem::is_directory(folder, error)) return;
    boost::filesystem::create_directories(folder, error);
    if (error || !boost::filesystem::is_directory(folder, error)) {
        Logger::LogA(3, kTag, "create_dir_failed|path=%s", folder.string().c_str());
    }
}

// Where a download's file ends up: its task writes the same path with ".part" appended.
std::wstring destinationOf(const Download::TaskInfo& task) {
    const std::wstring& local = task.localPath;
    const size_t suffix = std::char_traits<wchar_t>::length(kPartSuffix);
    // "/themes/12.jpg.part" loses its last five characters and becomes "/themes/12.jpg". A path
    // without the suffix, or one that is nothing but the suffix, comes back unchanged.
    if (local.size() > suffix && local.compare(local.size() - suffix, suffix, kPartSuffix) == 0) {
        return local.substr(0, local.size() - suffix);
    }
    return local;
}

}  // namespace

// The built-in address holds unless the config supplies one. The downloader may be null;
// startDownload then refuses every request and the table and selection still work.
ThemeManager::ThemeManager() : baseUrl_(ZefUtils::Utf8ToWide(kDefaultBaseUrl)) {
    callbacks_.markOwned();
    if (std::shared_ptr<Config::IZefConfig> config = getConfig()) {
        std::string base;
        if (config->getString(Config::Ids::kThemeBaseUrl, base)) baseUrl_ = ZefUtils::Utf8ToWide(base);
    } else {
        ZEF_VERIFY("Failed to get config");
    }
    downloader_ = getHttpDownloader();
}

ThemeManager::~ThemeManager() {
    // Queued tasks and download completions hold a bare pointer to this object, so both sources
    // have to be stopped before its members go. The downloader finds its tasks by the same owner
    // pointer that startDownload passes to it.
    callbacks_.cancelAll();
    if (downloader_) downloader_->cancelTasksOf(this);
}

boost::filesystem::path ThemeManager::themeCacheFolder() {
    return fshelper::PathHelper::getProgramDataFolder() / "Morvia" / "zef" / "cache" / "themes";
}

std::wstring ThemeManager::getThemeImagePath(int id) { return toWide(themeCacheFolder() / imageFileName(id)); }

std::wstring ThemeManager::getThemeThumbnailPath(int id) {
    return toWide(themeCacheFolder() / thumbnailFileName(id));
}

// Only the file name counts, not its folder, so a path stored under another data folder still
// finds its theme. "/old/themes/12.jpg" gives 12; a name that is no number returns false and
// leaves `id` untouched.
bool ThemeManager::parseThemeIdFromPath(const std::wstring& path, int& id) {
    const std::string stem = boost::filesystem::path(toUtf8(path)).stem().string();
    int32_t value = 0;
    if (stem.empty() || !ZefUtils::ParseInt32(stem, value)) return false;
    id = value;
    return true;
}

// --- Start-up ----------------------------------------------------------------------------------

void ThemeManager::init() {
    uint64_t uid = 0;
    bool haveUid = false;
    if (std::shared_ptr<IMyInfoManager> myInfo = getMyInfoManager()) haveUid = myInfo->getMyUid(uid);
    if (!haveUid) ZEF_VERIFY("Failed to get my id");
    {
        std::lock_guard<std::recursive_mutex> lock(tableMutex_);
        // Without an own id there is no custom folder: the paths stay empty and nothing
        // stored can name the custom theme.
        customImagePath_.clear();
        customThumbnailPath_.clear();
        if (haveUid) {
            const boost::filesystem::path folder =
                fshelper::PathHelper::getProgramDataFolder() / "Morvia" / "zef" / "user" / std::to_string(uid) / "themes";
            customImagePath_ = toWide(folder / imageFileName(kCustomThemeId));
            customThumbnailPath_ = toWide(folder / thumbnailFileName(kCustomThemeId));
        }
    }
    // Has to follow the block above, because the custom theme's table entry copies the two custom
    // paths as they stand now.
    loadPackedAndOfficialThemes();
    // The folders come before the restore: it may start the image's download at once on the logic
    // thread, and a download into a missing folder fails.
    createDirectory();
    loadPreviousTheme();
    // Comes last because it walks the table and its downloads write into the folders made above.
    downloadMissingThumbnails();
}

void ThemeManager::loadPackedAndOfficialThemes() {
    std::lock_guard<std::recursive_mutex> lock(tableMutex_);
    // Entries are written in the order packed, official, custom, and each assignment replaces an
    // earlier entry with the same id. The custom theme therefore keeps its id even if the official
    // list uses it too.
    themes_[kPackedThemeId] = ThemeInfo{kPackedThemeId, kPackedTheme, getThemeImagePath(kPackedThemeId),
                                        getThemeThumbnailPath(kPackedThemeId)};
    if (std::shared_ptr<Config::IZefConfig> config = getConfig()) {
        const std::string data = config->getDataFile(Config::Ids::kThemeListFile);
        if (data.empty()) {
            ZEF_VERIFY("Failed to load official theme list data file");
        } else {
            XmlThemeResource resource;
            resource.init(data);
            Logger::LogA(1, kTag, "official_themes_loaded|size=%u", static_cast<unsigned>(resource.records().size()));
            for (const XmlThemeResource::ThemeRecord& record : resource.records()) {
                // A repeated id is reported but does not stop the load; the later record wins.
                if (themes_.count(record.id) != 0) ZEF_VERIFY("Duplicate theme id");
                themes_[record.id] = ThemeInfo{record.id, kOfficialTheme, getThemeImagePath(record.id),
                                               getThemeThumbnailPath(record.id)};
            }
        }
    } else {
        ZEF_VERIFY("Failed to get config");
    }
    // The custom theme is always listed, whether or not its files exist.
    themes_[kCustomThemeId] = ThemeInfo{kCustomThemeId, kCustomTheme, customImagePath_, customThumbnailPath_};
}

void ThemeManager::loadPreviousTheme() {
    std::string stored;
    std::shared_ptr<Config::IZefConfig> config = getConfig();
    if (!config) ZEF_VERIFY("Failed to get config");
    // With nothing stored, the packed theme is selected, and that selection writes its path to the
    // config for the next start.
    if (!config || !config->getString(Config::Ids::kSelectedThemeImagePath, stored)) {
        setSelectedTheme(kPackedThemeId);
        return;
    }
    const std::wstring path = ZefUtils::Utf8ToWide(stored);

    // Decided under the table lock, selected after it is released: the selection calls the skin
    // change notifier, which may wait for another thread that reads the table.
    int selected = kPackedThemeId;
    bool fetchImage = false;
    {
        std::lock_guard<std::recursive_mutex> lock(tableMutex_);
        // The emptiness check keeps an empty stored value from matching the empty custom path of a
        // user without an own id. Comparing as paths goes element by element rather than character
        // by character.
        const bool isCustom = !customImagePath_.empty() &&
                              boost::filesystem::path(stored) == boost::filesystem::path(toUtf8(customImagePath_));
        int id = 0;
        if (isCustom) {
            // Both custom files must be there, since neither can be downloaded again. If one is
            // missing, the packed theme chosen above stays.
            if (isRegularFile(customImagePath_) && isRegularFile(customThumbnailPath_)) selected = kCustomThemeId;
        } else if (!parseThemeIdFromPath(path, id)) {
            Logger::LogA(3, kTag, "invalid_img_path_store_in_db|path=%s", stored.c_str());
        } else if (themes_.count(id) != 0 && !(id == kCustomThemeId && customImagePath_.empty())) {
            // For a stored ".../themes/12.jpg" with 12 in the table this selects 12 even if the
            // image has gone from disk, because an official image can be fetched again.
            selected = id;
            fetchImage = true;
        }
    }
    setSelectedTheme(selected);
    // For an official theme this normally finds nothing left to do: setSelectedTheme has already
    // asked for a missing image, and startDownload refuses an address that is in flight.
    if (fetchImage) downloadThemeImage(selected);
}

void ThemeManager::createDirectory() {
    std::wstring customImage;
    {
        std::lock_guard<std::recursive_mutex> lock(tableMutex_);
        // Copied out so that the file system work below runs without the table lock.
        customImage = customImagePath_;
    }
    if (!customImage.empty()) ensureDirectory(boost::filesystem::path(toUtf8(customImage)).parent_path());
    ensureDirectory(themeCacheFolder());
}

// --- Getters -----------------------------------------------------------------------------------

int ThemeManager::getSelectedThemeId() {
    std::lock_guard<std::mutex> lock(selectionMutex_);
    return selectedId_;
}

int ThemeManager::getAppliedThemeId() {
    // The two locks are nested in the same order as in setSelectedTheme and refreshTheme; taking
    // them the other way round here could deadlock.
    std::lock_guard<std::recursive_mutex> table(tableMutex_);
    std::lock_guard<std::mutex> selection(selectionMutex_);
    auto it = themes_.find(selectedId_);
    // The packed theme counts as applied even without an image file. For the others the file
    // decides: while the image of a selected theme 12 is still downloading, getSelectedThemeId
    // gives 12 and this method gives the packed id.
    if (it != themes_.end() && (it->second.kind == kPackedTheme || isRegularFile(it->second.imagePath))) {
        return selectedId_;
    }
    return kPackedThemeId;
}

bool ThemeManager::getThemeInfo(int id, ThemeInfo& out) {
    std::lock_guard<std::recursive_mutex> lock(tableMutex_);
    auto it = themes_.find(id);
    if (it == themes_.end()) {
        ZEF_VERIFY("Wrong skin id");
        return false;
    }
    out = it->second;
    // Posted rather than called, because the table lock is still held: a direct call on the logic
    // thread could emit the packed theme's reload signal under it. The caller gets its answer at
    // once, and files that arrive later are announced separately.
    postDownloadMissingThumbnails();
    postDownloadThemeImage(id);
    return true;
}

void ThemeManager::getThemeList(std::vector<ThemeInfo>& out) {
    out.clear();
    std::lock_guard<std::recursive_mutex> lock(tableMutex_);
    for (const auto& item : themes_) out.push_back(item.second);
    postDownloadMissingThumbnails();
}

// --- Selection ---------------------------------------------------------------------------------

void ThemeManager::setSelectedTheme(int id) {
    // On another thread the call only queues itself and returns, so the caller may still read the
    // old selection right afterwards.
    if (Framework::moveToLogicThread(callbacks_, this, &ThemeManager::setSelectedTheme, id)) return;
    Framework::assertOnLogicThread();
    std::string imagePath;
    bool present = false;
    {
        std::lock_guard<std::recursive_mutex> lock(tableMutex_);
        auto it = themes_.find(id);
        if (it == themes_.end()) {
            ZEF_VERIFY("Selected a wrong theme id");
            return;
        }
        {
            // Taken inside the table lock, so the id is known to be in the table when it becomes
            // the selected one.
            std::lock_guard<std::mutex> selection(selectionMutex_);
            selectedId_ = id;
        }
        imagePath = toUtf8(it->second.imagePath);
        if (std::shared_ptr<Config::IZefConfig> config = getConfig()) {
            // The image path is stored rather than the id, and loadPreviousTheme turns it back
            // into a theme. It is written even while the file is missing, so the next start can
            // pick the theme and its download up again.
            config->setString(Config::Ids::kSelectedThemeImagePath, imagePath);
        } else {
            ZEF_VERIFY("Failed to get config");
        }
        Logger::LogA(1, kTag, "upd_selected_theme|id=%d", id);
        present = isRegularFile(it->second.imagePath);
        if (present) Logger::LogA(1, kTag, "appy_theme|id=%d, path=%s", id, imagePath.c_str());
    }
    // Acted on after the table lock is released, since both branches may call out to listeners.
    if (present) {
        notifySkinChanged(imagePath);
    } else {
        // Applied by the download's completion while the theme is still selected.
        downloadThemeImage(id);
    }
}

// The thumbnail signal goes out for whatever id is passed in, while the skin changes only if that
// id is both selected and in the table. The image path is copied under the locks and used after
// them, so the notifier is not called while they are held.
void ThemeManager::refreshTheme(int id) {
    if (Framework::moveToLogicThread(callbacks_, this, &ThemeManager::refreshTheme, id)) return;
    Framework::assertOnLogicThread();
    emitNamedSignal<NamedSignals::SettingThemeThumbnailDownloaded>(id);
    std::string imagePath;
    bool apply = false;
    {
        std::lock_guard<std::recursive_mutex> table(tableMutex_);
        std::lock_guard<std::mutex> selection(selectionMutex_);
        auto it = themes_.find(id);
        if (id == selectedId_ && it != themes_.end()) {
            apply = true;
            imagePath = toUtf8(it->second.imagePath);
        }
    }
    if (apply) notifySkinChanged(imagePath);
}

void ThemeManager::addCustomTheme(const ThemeInfo& info) {
    if (Framework::moveToLogicThread(callbacks_, this, &ThemeManager::addCustomTheme, info)) return;
    Framework::assertOnLogicThread();
    std::wstring image, thumbnail;
    {
        // Without an own id both paths are empty, and copyCustomFile then refuses with ENOENT
        // before it touches the source.
        std::lock_guard<std::recursive_mutex> lock(tableMutex_);
        image = customImagePath_;
        thumbnail = customThumbnailPath_;
    }
    // Copied, not moved: the user's own files stay where they keep them.
    int err = 0;
    if (!copyCustomFile(info.imagePath, image, err)) {
        Logger::LogA(3, kTag, "move_cus_theme_failed|img=%s, dst=%s, err=%d", toUtf8(info.imagePath).c_str(),
                     toUtf8(image).c_str(), err);
        return;
    }
    // Both copies have to succeed before the table entry or the selection changes, so a refused
    // picture leaves the current theme selected.
    if (!copyCustomFile(info.thumbnailPath, thumbnail, err)) {
        Logger::LogA(3, kTag, "move_cus_theme_thumb_failed|thumb=%s, dst=%s, err=%d",
                     toUtf8(info.thumbnailPath).c_str(), toUtf8(thumbnail).c_str(), err);
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> lock(tableMutex_);
        themes_[kCustomThemeId] = ThemeInfo{kCustomThemeId, kCustomTheme, image, thumbnail};
    }
    setSelectedTheme(kCustomThemeId);
    emitNamedSignal<NamedSignals::SettingThemeThumbnailDownloaded>(kCustomThemeId);
}

// Returns false with a reason in `err`; on success `err` is not written, so it means something
// only after a failure.
bool ThemeManager::copyCustomFile(const std::wstring& source, const std::wstring& destination, int& err) {
    if (destination.empty()) {
        err = ENOENT;
        return false;
    }
    const std::string from = toUtf8(source);
    struct stat st;
    if (from.empty() || ::stat(from.c_str(), &st) != 0) {
        // stat is not called for an empty source, so errno would hold an unrelated value there;
        // ENOENT takes its place.
        err = from.empty() ? ENOENT : errno;
        return false;
    }
    // Judged by content against the destination's ".jpg": only a JPEG within the image caps.
    std::string content;
    // The check also hands back the bytes it read, and those are what gets written below. The
    // source is not read a second time, so a file changed in between cannot differ from what was
    // checked.
    FileSender::ImageInfo image;
    if (!FileSender::ImageCheck::checkFile(from, toUtf8(destination), &image, &content) ||
        image.format != FileSender::ImageFormat::Jpeg) {
        err = EINVAL;
        return false;
    }
    Net::TempFileWriter writer(toUtf8(destination));
    // Cleared so that the code reported below comes from the writer's steps and not from an
    // earlier call; a step that fails without setting errno is reported as EIO.
    errno = 0;
    if (!writer.open() || !writer.write(content.data(), content.size()) || !writer.commit()) {
        err = errno != 0 ? errno : EIO;
        return false;
    }
    return true;
}

// Call this without the table or selection lock held, as the notifier may wait for another thread
// that needs them. With no notifier available the call does nothing.
void ThemeManager::notifySkinChanged(const std::string& path) {
    if (std::shared_ptr<ZefUtils::ISkinChangeNotifier> notifier = getSkinChangeNotifier()) {
        notifier->notifySkinChanged(path);
    }
}

// --- Downloads ---------------------------------------------------------------------------------

void ThemeManager::postDownloadMissingThumbnails() {
    // The pool thread only triggers the work: downloadMissingThumbnails moves itself to the logic
    // thread. Tracking the task through callbacks_ lets the destructor cancel it.
    Framework::runTrackedTask(callbacks_, false, ZefTaskManager::TaskPool::getInstance(),
                              [this] { downloadMissingThumbnails(); }, std::string());
}

void ThemeManager::postDownloadThemeImage(int id) {
    Framework::runTrackedTask(callbacks_, false, ZefTaskManager::TaskPool::getInstance(),
                              [this, id] { downloadThemeImage(id); }, std::string());
}

bool ThemeManager::startDownload(int id, const std::wstring& url, const std::wstring& localPath, bool thumbnail) {
    // Call on the logic thread only. The address is the key, so one theme's image and thumbnail
    // can load side by side while a second request for either is refused. True means that this
    // call started a download, which is why callers log only then.
    if (inFlight_.count(url) != 0 || !downloader_) return false;
    Download::DownloadCallback completion;
    // The two kinds differ in what follows: a thumbnail is announced by a signal, whereas an image
    // may change the skin.
    if (thumbnail) {
        completion = [this, id](unsigned taskId, Download::DownloadState state, std::shared_ptr<Download::TaskInfo> task) {
            onThumbnailDownloaded(id, taskId, state, std::move(task));
        };
    } else {
        completion = [this, id](unsigned taskId, Download::DownloadState state, std::shared_ptr<Download::TaskInfo> task) {
            onImageDownloaded(id, taskId, state, std::move(task));
        };
    }
    // A stopped downloader reports nothing, so the address must not stay in flight.
    if (downloader_->download(this, url, localPath + kPartSuffix, 0, std::move(completion),
                              Download::DownloadCallback()) == 0) {
        return false;
    }
    // A completion arriving on another thread is queued to the logic thread, which is busy here,
    // so its erase comes after this insert.
    inFlight_.insert(url);
    return true;
}

void ThemeManager::downloadMissingThumbnails() {
    if (Framework::moveToLogicThread(callbacks_, this, &ThemeManager::downloadMissingThumbnails)) return;
    Framework::assertOnLogicThread();
    bool packed = false;
    {
        std::lock_guard<std::recursive_mutex> lock(tableMutex_);
        for (const auto& item : themes_) {
            const ThemeInfo& theme = item.second;
            if (theme.kind == kPackedTheme) packed = true;
            // The file on disk is the only record of success, so a thumbnail that failed earlier
            // is requested again on the next pass.
            if (theme.kind != kOfficialTheme || isRegularFile(theme.thumbnailPath)) continue;
            // The id is appended directly, so baseUrl_ has to end with its own separator. Theme 12
            // gives the base followed by "12.thumbnail.jpg", the same name as the local file.
            const std::wstring url = baseUrl_ + std::to_wstring(theme.id) + L".thumbnail.jpg";
            if (startDownload(theme.id, url, theme.thumbnailPath, true)) {
                Logger::LogA(1, kTag, "downloading_theme|id=%d, thumb=%s, url=%s", theme.id,
                             toUtf8(theme.thumbnailPath).c_str(), toUtf8(url).c_str());
            }
        }
    }
    // Sent after the lock is released, on each pass that finds a packed theme, whether or not a
    // download was started.
    if (packed) emitNamedSignal<NamedSignals::SettingThemeReloadPackedTheme>();
}

void ThemeManager::downloadThemeImage(int id) {
    if (Framework::moveToLogicThread(callbacks_, this, &ThemeManager::downloadThemeImage, id)) return;
    Framework::assertOnLogicThread();
    {
        std::lock_guard<std::recursive_mutex> lock(tableMutex_);
        auto it = themes_.find(id);
        // An unknown id and an image already on disk both end here quietly, so callers may ask
        // without checking first.
        if (it == themes_.end() || isRegularFile(it->second.imagePath)) return;
        const ThemeInfo& theme = it->second;
        if (theme.kind == kOfficialTheme) {
            const std::wstring url = baseUrl_ + std::to_wstring(id) + L".jpg";
            if (startDownload(id, url, theme.imagePath, false)) {
                Logger::LogA(1, kTag, "downloading_theme|id=%d, img=%s, url=%s", id, toUtf8(theme.imagePath).c_str(),
                             toUtf8(url).c_str());
            }
            return;
        }
        // A custom image exists only as the user's copy and has no address to fetch it from, so
        // its absence is just logged.
        if (theme.kind != kPackedTheme) {
            Logger::LogA(2, kTag, "cus_theme_missing");
            return;
        }
    }
    // Reached only for a packed theme whose image file is missing; the other kinds have returned
    // inside the block, and the lock is free again by now.
    emitNamedSignal<NamedSignals::SettingThemeReloadPackedTheme>();
}

// `path` is set even when the file is refused, so the caller can name it in its log.
bool ThemeManager::acceptDownloadedFile(const Download::TaskInfo& task, std::wstring& path) {
    path = destinationOf(task);
    const std::string part = toUtf8(task.localPath);
    const std::string destination = toUtf8(path);
    // Theme files are named ".jpg", so only a JPEG passes.
    if (FileSender::ImageCheck::acceptDownload(part, destination)) return true;
    Logger::LogA(2, kTag, "downloaded_theme_file_refused|path=%s", destination.c_str());
    return false;
}

void ThemeManager::onThumbnailDownloaded(int id, unsigned taskId, Download::DownloadState state,
                                         std::shared_ptr<Download::TaskInfo> task) {
    // `task` is passed on by copy, because the body below still needs it when the call is already
    // on the logic thread.
    if (Framework::moveToLogicThread(callbacks_, this, &ThemeManager::onThumbnailDownloaded, id, taskId, state, task)) {
        return;
    }
    Framework::assertOnLogicThread();
    if (!task) return;
    std::wstring path = destinationOf(*task);
    int stat = state;
    // A transfer that succeeded but brought no acceptable JPEG counts as a failed one from here
    // on: it is logged and no signal goes out.
    if (state == Download::DownloadSuccess && !acceptDownloadedFile(*task, path)) stat = Download::DownloadFileFailed;
    if (stat == Download::DownloadSuccess) {
        emitNamedSignal<NamedSignals::SettingThemeThumbnailDownloaded>(id);
    } else {
        Logger::LogA(3, kTag, "download_thumb_failed|url=%s, path=%s, stat=%d", toUtf8(task->url).c_str(),
                     toUtf8(path).c_str(), stat);
    }
    // Released after success and failure alike; otherwise a failed thumbnail could not be
    // requested again while the program runs.
    inFlight_.erase(task->url);
}

void ThemeManager::onImageDownloaded(int id, unsigned taskId, Download::DownloadState state,
                                     std::shared_ptr<Download::TaskInfo> task) {
    if (Framework::moveToLogicThread(callbacks_, this, &ThemeManager::onImageDownloaded, id, taskId, state, task)) {
        return;
    }
    Framework::assertOnLogicThread();
    if (!task) return;
    std::wstring path = destinationOf(*task);
    int stat = state;
    if (state == Download::DownloadSuccess && !acceptDownloadedFile(*task, path)) stat = Download::DownloadFileFailed;
    if (stat == Download::DownloadSuccess) {
        bool selected = false;
        {
            std::lock_guard<std::mutex> lock(selectionMutex_);
            // The selection may have moved on during the download. If the user picked 12 and then
            // 15, the image of 12 is kept on disk but the skin stays alone; choosing 12 later
            // finds the file and applies it at once.
            selected = id == selectedId_;
        }
        if (selected) notifySkinChanged(toUtf8(path));
    } else {
        Logger::LogA(3, kTag, "download_img_failed|url=%s, path=%s, stat=%d", toUtf8(task->url).c_str(),
                     toUtf8(path).c_str(), stat);
    }
    // Frees the address, so a failed image can be fetched by a later selection or getThemeInfo
    // call.
    inFlight_.erase(task->url);
}

}  // namespace ZefCore
