#pragma once

#include <set>

// Questions about the machine's processes, answered from /proc in this process (no shell, no
// helper program).
class ProcessHelper {
public:
    // True when a process of this name runs. A process matches when the name equals its
    // /proc/<pid>/comm (which holds at most 15 bytes of its name), the file name of its
    // executable, or the file name of the first word of its command line. A name ending in
    // ".exe" (any case) is also compared without that ending. No pattern is expanded: a null or
    // empty name, one that is empty without its ".exe", or one containing "/" never matches.
    static bool checkProcessRunning(const wchar_t* name);
    // Adds the id of every process of this name (matched as above) to `ids`. False, and `ids`
    // unchanged, for a name that can never match or when /proc cannot be read.
    static bool getProcessIds(const wchar_t* name, std::set<unsigned long>& ids);
};
