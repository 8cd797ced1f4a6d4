#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

// Facts about the machine. Each getter answers false when the fact cannot be had here.
namespace OsInfo {

struct VersionInfo {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t build = 0;
    uint32_t revision = 0;
};

// Where the facts come from; the default reads the running Linux system. Tests install their
// own.
class Provider {
public:
    virtual ~Provider() = default;
    virtual bool getCpuInfo(bool& is64Bit, unsigned& count, std::string& name) = 0;
    virtual bool getMemorySize(uint64_t& bytes) = 0;
    virtual bool getDirectXVersion(unsigned& version) = 0;
    virtual VersionInfo getOsVersion() = 0;
    virtual bool getScreenInfo(std::vector<std::pair<int32_t, int32_t>>& screens) = 0;
    virtual bool getGraphicAdapterInfo(std::vector<std::wstring>& adapters) = 0;
    virtual bool getDedicatedGPUMemory(int64_t& bytes) = 0;
};

// Replaces the provider; an empty pointer restores the system's.
void setProvider(std::shared_ptr<Provider> provider);

bool getCpuInfo(bool& is64Bit, unsigned& count, std::string& name);
bool getMemorySize(uint64_t& bytes);
// There is no DirectX here: always false unless a provider says otherwise.
bool getDirectXVersion(unsigned& version);
VersionInfo getOsVersion();
// Width and height of each connected display.
bool getScreenInfo(std::vector<std::pair<int32_t, int32_t>>& screens);
bool getGraphicAdapterInfo(std::vector<std::wstring>& adapters);
bool getDedicatedGPUMemory(int64_t& bytes);

}  // namespace OsInfo
