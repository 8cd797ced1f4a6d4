/*
 * Turns a folder of numerically named files into entries of the configuration store. The folder is
 * listed in full and sorted first; then each entry goes through name, file type, size and read
 * checks before its bytes reach setDataFile. An entry that fails a check is logged and noted in
 * the result, and the loop moves on to the next. Trouble with the listing itself, or an exception,
 * ends the whole run with false.
 */
#include "host/config/DataFileInstaller.h"

#include <algorithm>
#include <exception>
#include <fstream>
#include <iterator>

#include <boost/filesystem.hpp>

#include "host/basekit/Logger.h"
#include "host/config/ConfigIds.h"
#include "host/config/IZefConfig.h"

namespace Config {

namespace {

const char* const kTag = "ZefConfigManager";

bool readWholeFile(const std::string& path, std::string& bytes) {
    // Binary mode keeps line endings and control bytes as they are. An empty file succeeds and
    // gives empty bytes.
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !in.bad();
}

}  // namespace

bool parseDataFileName(const std::string& name, uint32_t& id) {
    // "0106", "+106" or "106.xml" would be read as 106 by a lenient parser; only the plain form
    // is taken, so one file cannot silently stand in for another. Every id from 100 to 999 has
    // exactly three digits.
    if (name.size() != 3) return false;
    uint32_t value = 0;
    for (char c : name) {
        if (c < '0' || c > '9') return false;
        // "106" runs through 1, 10 and 106. With three digits the value cannot pass 999, so it
        // cannot overflow.
        value = value * 10 + static_cast<uint32_t>(c - '0');
    }
    // A name such as "099" passes the digit test and arrives here as 99, so the range needs its
    // own check.
    if (!Ids::isDataFileId(value)) return false;
    // Written last, so a refused name leaves the caller's id as it was.
    id = value;
    return true;
}

bool installDataFiles(IZefConfig& config, const std::string& folder, DataFileInstallResult& result,
                      std::string* error) {
    namespace fs = boost::filesystem;
    try {
        boost::system::error_code ec;
        std::vector<fs::path> entries;
        fs::directory_iterator it(folder, ec);
        if (ec) {
            Logger::LogA(3, kTag, "data_files_folder_failed|path=%s, err=%s", folder.c_str(), ec.message().c_str());
            if (error) *error = "cannot read data file folder " + folder + ": " + ec.message();
            return false;
        }
        for (; it != fs::directory_iterator(); it.increment(ec)) {
            if (ec) break;
            entries.push_back(it->path());
        }
        // The loop also ends when increment fails, so the error is looked at again before the list
        // is taken as complete.
        if (ec) {
            Logger::LogA(3, kTag, "data_files_folder_failed|path=%s, err=%s", folder.c_str(), ec.message().c_str());
            if (error) *error = "cannot read data file folder " + folder + ": " + ec.message();
            return false;
        }
        // A directory is read in no promised order; sorting makes the log and both result lists
        // come out the same on each run.
        std::sort(entries.begin(), entries.end());

        for (const fs::path& entry : entries) {
            const std::string name = entry.filename().string();
            const std::string path = entry.string();
            auto reject = [&](const char* reason) {
                Logger::LogA(2, kTag, "data_file_rejected|name=%s, reason=%s", name.c_str(), reason);
                result.rejected.push_back({name, reason});
            };
            uint32_t id = 0;
            if (!parseDataFileName(name, id)) {
                reject("not a data file id from 100 to 999");
                continue;
            }
            boost::system::error_code fileEc;
            // A failed status query gives false as well, so an entry that vanished since the
            // listing is rejected here.
            if (!fs::is_regular_file(entry, fileEc)) {
                reject("not a regular file");
                continue;
            }
            const uintmax_t size = fs::file_size(entry, fileEc);
            if (fileEc) {
                reject("cannot be read");
                continue;
            }
            // Checked before reading, so an oversized file is not loaded into memory. Exactly 64
            // MiB, 67108864 bytes, is still accepted.
            if (size > kMaxDataFileSize) {
                reject("larger than 64 MiB");
                continue;
            }
            std::string bytes;
            if (!readWholeFile(path, bytes)) {
                reject("cannot be read");
                continue;
            }
            if (!config.setDataFile(id, bytes)) {
                reject("could not be stored");
                continue;
            }
            Logger::LogA(1, kTag, "data_file_installed|id=%u, size=%zu", id, bytes.size());
            result.installed.push_back({id, static_cast<uint64_t>(bytes.size()), path});
        }
        return true;
    } catch (const std::exception& e) {
        Logger::LogA(3, kTag, "data_files_folder_failed|path=%s, err=%s", folder.c_str(), e.what());
        if (error) *error = "cannot install data files from " + folder + ": " + e.what();
        return false;
    }
}

}  // namespace Config
