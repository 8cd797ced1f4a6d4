#include "host/database/SqliteFile.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "host/basekit/Clock.h"
#include "host/basekit/Logger.h"

namespace Database {

namespace {

const char* const kSideFiles[] = {"-journal", "-wal", "-shm"};

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Made here rather than by SQLite so that it never exists with a looser mode; SQLite gives its
// journal files the mode of this file. An existing file is left as it is.
bool makeIfMissing(const std::string& path, std::string& why) {
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        if (errno == EEXIST) return true;
        why = std::strerror(errno);
        return false;
    }
    ::fchmod(fd, 0600);  // the umask can only take bits away, but keep it exact
    ::close(fd);
    return true;
}

// The first read of the file: a hot journal or a write-ahead log is recovered here.
int readVersion(sqlite3* db, int& version) {
    sqlite3_stmt* stmt = nullptr;
    int rc = sqlite3_prepare_v2(db, "PRAGMA user_version", -1, &stmt, nullptr);
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(stmt);
        if (rc == SQLITE_ROW) {
            version = sqlite3_column_int(stmt, 0);
            rc = SQLITE_OK;
        }
    }
    sqlite3_finalize(stmt);
    return rc;
}

// Opens and reads the file; the primary result code of the first failure.
int openAndRead(const std::string& path, bool ownerSerializes, SqliteFile& out, std::string& why) {
    const int threading = ownerSerializes ? SQLITE_OPEN_NOMUTEX : SQLITE_OPEN_FULLMUTEX;
    int rc = sqlite3_open_v2(path.c_str(), &out.db, SQLITE_OPEN_READWRITE | threading, nullptr);
    if (rc == SQLITE_OK) {
        sqlite3_busy_timeout(out.db, 5000);
        rc = readVersion(out.db, out.userVersion);
    }
    if (rc != SQLITE_OK) {
        why = out.db ? sqlite3_errmsg(out.db) : "out of memory";
        sqlite3_close_v2(out.db);
        out.db = nullptr;
    }
    return rc & 0xFF;
}

std::string timeStamp() {
    const time_t now = static_cast<time_t>(Clock::wallSeconds());
    tm utc {};
    gmtime_r(&now, &utc);
    char text[32];
    std::strftime(text, sizeof(text), "%Y%m%d-%H%M%S", &utc);
    return text;
}

// Moves the file and its journal files out of the way under one free name.
bool setAside(const std::string& path, std::string& keptAs, std::string& why) {
    const std::string base = path + ".notadb-" + timeStamp();
    keptAs = base;
    for (int n = 2; exists(keptAs); ++n) keptAs = base + "-" + std::to_string(n);
    if (::rename(path.c_str(), keptAs.c_str()) != 0) {
        why = std::string("cannot move it aside: ") + std::strerror(errno);
        return false;
    }
    // A journal left next to the new file would be played into it.
    for (const char* suffix : kSideFiles) {
        const std::string side = path + suffix;
        if (exists(side) && ::rename(side.c_str(), (keptAs + suffix).c_str()) != 0 && errno != ENOENT) {
            ::unlink(side.c_str());
        }
    }
    return true;
}

}  // namespace

bool openSqliteFile(const std::string& path, const char* tag, SqliteFile& out, std::string& why,
                    bool ownerSerializes) {
    out = SqliteFile();
    if (!makeIfMissing(path, why)) return false;
    std::string readWhy;
    const int rc = openAndRead(path, ownerSerializes, out, readWhy);
    if (rc == SQLITE_OK) return true;
    if (rc != SQLITE_NOTADB) {
        why = readWhy;
        return false;
    }
    if (!setAside(path, out.setAsideAs, why)) return false;
    Logger::LogA(2, tag, "not_a_database|path=%s, kept_as=%s, err=%s", path.c_str(), out.setAsideAs.c_str(),
                 readWhy.c_str());
    if (!makeIfMissing(path, why)) return false;
    return openAndRead(path, ownerSerializes, out, why) == SQLITE_OK;
}

}  // namespace Database
