#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

// Starts and watches processes on behalf of the modules.
class IProcessHelper {
public:
    virtual ~IProcessHelper() = default;
    // Starts the executable at `path` with `args` (argv[1] onwards; argv[0] is the path), with
    // no shell and no search of PATH. The child inherits no descriptor beyond 0, 1 and 2 and
    // starts with default signal handling. The helper reaps the child when it ends, so callers
    // never wait for it. True, with the child's id in `pid` (when given), once it runs; false,
    // with errno set to the reason (e.g. ENOENT, EACCES), when it could not be started.
    virtual bool createProcess(const std::string& path, const std::vector<std::string>& args, pid_t* pid) = 0;
};
