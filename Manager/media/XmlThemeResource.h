#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ZefCore {

// Reader of the official theme list (a server data file): its "theme" records in file order,
// without those offered only in other regions. Lives only while the theme table is assembled.
class XmlThemeResource {
public:
    struct ThemeRecord {
        int32_t id = 0;
        std::string name;
        // Region codes separated by ","; empty: every region.
        std::string regions;
    };

    // Reads the list from the data file's stored bytes, then drops the records of other
    // regions. False when the bytes do not load as the list.
    bool init(const std::string& data);
    // Decodes (or takes as plain XML) and reads the records under the root `rootName`. A record
    // without an id, or whose id is no 32-bit decimal integer, is skipped with a log line.
    bool loadXmlDataFile(const std::string& data, const std::string& rootName);
    // Keeps the records whose regions are empty or name the machine's real region exactly.
    void filterThemeByRegion();

    const std::vector<ThemeRecord>& records() const { return records_; }

private:
    std::vector<ThemeRecord> records_;
};

}  // namespace ZefCore
