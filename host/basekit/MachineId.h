#pragma once

#include <string>

// A 32-byte id of this machine for keys bound to it. The machine's own id is never handed out:
// only a keyed hash of it.
class MachineId {
public:
    // HMAC-SHA-256 of /etc/machine-id under a fixed label; without that file, 32 random bytes
    // kept in "<data folder>/machine.id" (mode 0600) and read back on later runs.
    static std::string get_id_bytes();

    // The same from the given files, so tests can point it elsewhere.
    static std::string idBytesFrom(const std::string& machineIdFile, const std::string& dataFolder);

    static constexpr size_t kBytes = 32;
    static constexpr const char* kMachineIdFile = "/etc/machine-id";
};
