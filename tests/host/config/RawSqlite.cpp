/*
 * Resolves five SQLite functions by name, opens the database, runs the SQL and closes it again.
 * The library handle is released last, since the function pointers are valid only while it is
 * held.
 */
#include "tests/host/config/RawSqlite.h"

#include <dlfcn.h>

namespace ZefTest {

bool execRawSql(const std::string& dbPath, const std::string& sql, std::string* error) {
    using OpenFn = int (*)(const char*, void**);
    using ExecFn = int (*)(void*, const char*, void*, void*, char**);
    using CloseFn = int (*)(void*);
    using FreeFn = void (*)(void*);
    using ErrFn = const char* (*)(void*);

    // Already loaded as a dependency of the host library: this only takes another reference.
    void* lib = ::dlopen("libsqlite3.so.0", RTLD_NOW | RTLD_LOCAL);
    if (!lib) {
        if (error) *error = "cannot load libsqlite3.so.0";
        return false;
    }
    // A missing symbol gives null, so the five are checked together before the first call.
    auto open = reinterpret_cast<OpenFn>(::dlsym(lib, "sqlite3_open"));
    auto exec = reinterpret_cast<ExecFn>(::dlsym(lib, "sqlite3_exec"));
    auto close = reinterpret_cast<CloseFn>(::dlsym(lib, "sqlite3_close"));
    auto freeMsg = reinterpret_cast<FreeFn>(::dlsym(lib, "sqlite3_free"));
    auto errmsg = reinterpret_cast<ErrFn>(::dlsym(lib, "sqlite3_errmsg"));
    bool ok = false;
    if (open && exec && close && freeMsg && errmsg) {
        void* db = nullptr;
        if (open(dbPath.c_str(), &db) == 0) {
            char* message = nullptr;
            ok = exec(db, sql.c_str(), nullptr, nullptr, &message) == 0;
            if (!ok && error) *error = message ? message : "sqlite3_exec failed";
            // SQLite allocated this text, so SQLite must free it; null is accepted.
            freeMsg(message);
        } else if (error) {
            *error = db ? errmsg(db) : "sqlite3_open failed";
        }
        // SQLite usually hands out a handle even when opening fails, so it is closed on both
        // paths; closing null does nothing.
        close(db);
    } else if (error) {
        *error = "sqlite3 symbols missing";
    }
    ::dlclose(lib);
    return ok;
}

}  // namespace ZefTest
