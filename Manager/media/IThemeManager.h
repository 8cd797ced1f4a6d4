#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ZefCore {

// Themes: the pictures the client's windows use as their skin. Keeps the theme table (the
// packed theme, the official themes of this region, the user's custom theme), the selection
// and its restore across runs, and fetches missing images and thumbnails.
class IThemeManager {
public:
    enum ThemeKind : int32_t {
        kPackedTheme = 0,    // id 1, built in; its image counts as present
        kOfficialTheme = 1,  // from the official list; files downloaded into the cache folder
        kCustomTheme = 2,    // id 0, the user's own picture
    };

    struct ThemeInfo {
        int32_t id = 0;
        int32_t kind = kPackedTheme;
        std::wstring imagePath;
        std::wstring thumbnailPath;
    };

    virtual ~IThemeManager() = default;
    // Fills the table, restores the previous pick, makes the folders and asks for the missing
    // thumbnails. Runs on the calling thread.
    virtual void init() = 0;
    // Any thread.
    virtual int getSelectedThemeId() = 0;
    // The theme actually shown: the selected one when its image is there (or it is packed),
    // else 1. Any thread.
    virtual int getAppliedThemeId() = 0;
    // False for an unknown id. Also asks for the missing thumbnails and this theme's image.
    // Any thread.
    virtual bool getThemeInfo(int id, ThemeInfo& out) = 0;
    // Every theme in ascending id order; also asks for the missing thumbnails. Any thread.
    virtual void getThemeList(std::vector<ThemeInfo>& out) = 0;
    // Makes the picture (and thumbnail) given by the two paths the custom theme and selects
    // it. Moves itself to the logic thread.
    virtual void addCustomTheme(const ThemeInfo& info) = 0;
    // Selects, stores and applies a theme. Moves itself to the logic thread.
    virtual void setSelectedTheme(int id) = 0;
    // Announces a theme again; re-applies it when it is the selected one. Moves itself to the
    // logic thread.
    virtual void refreshTheme(int id) = 0;
};

}  // namespace ZefCore
