#pragma once

#include <memory>
#include <string>
#include <vector>

#include "host/voice/IVoiceDeviceManager.h"
#include "host/voice/VoiceTypes.h"

namespace ZefVoice {

// The device manager's operations, one per call (a simulated world can make each one fail).
enum class DeviceOp {
    GetRenderDeviceCount,
    GetCaptureDeviceCount,
    GetCurrentRenderDevice,
    GetCurrentCaptureDevice,
    GetRenderDevice,
    GetCaptureDevice,
    SetRenderDevice,
    SetCaptureDevice,
    GetCaptureVolume,
    SetCaptureVolume,
    IsCaptureMuted,
    GetMicBoostRange,
    GetMicBoostLevel,
    SetMicBoostLevel,
};

// One device of a list as the device manager shows it.
struct ListedDevice {
    GUID guid;
    std::wstring name;
};

// A backend's two device lists, as its device manager reads and chooses from them.
class DeviceLists {
public:
    virtual ~DeviceLists() = default;
    // In the order the device manager shows them; a GUID may appear more than once.
    virtual std::vector<ListedDevice> listed(DeviceKind kind) const = 0;
    // The all-zero GUID when there is none.
    virtual GUID current(DeviceKind kind) const = 0;
    // Makes a listed device the current one for this client and announces nothing; false when
    // it is not listed.
    virtual bool choose(DeviceKind kind, const GUID& device) = 0;
};

// The device manager over a backend's device lists: the counts, the entries by index, the
// current device and the choice come from the lists; the current capture device's hardware
// controls are the backend's own. Every call first passes admit(), where a backend may record it
// or refuse it (a refused call returns 0, the all-zero GUID or false).
class DeviceListCore : public IVoiceDeviceManager {
public:
    unsigned getRenderDeviceCount() override;
    unsigned getCaptureDeviceCount() override;
    GUID getCurrentRenderDevice() override;
    GUID getCurrentCaptureDevice() override;
    bool getRenderDevice(unsigned index, GUID* guid, std::wstring* name) override;
    bool getCaptureDevice(unsigned index, GUID* guid, std::wstring* name) override;
    bool setRenderDevice(const GUID& device) override;
    bool setCaptureDevice(const GUID& device) override;
    bool getCaptureVolume(int* volume) override;
    bool setCaptureVolume(int volume) override;
    bool isCaptureMuted() override;
    bool getMicBoostRange(int* min, int* max, int* step) override;
    bool getMicBoostLevel(int* level) override;
    bool setMicBoostLevel(int level) override;

protected:
    explicit DeviceListCore(std::shared_ptr<DeviceLists> lists) : lists_(std::move(lists)) {}

    // `call` is the call as made, e.g. "getRenderDevice(2)" or "setCaptureVolume(40)".
    virtual bool admit(DeviceOp, const std::string&) { return true; }
    // The current capture device's hardware controls, as IVoiceDeviceManager describes them. A
    // backend whose devices have no hardware boost leaves the boost to the defaults (false).
    virtual bool readCaptureVolume(int* volume) = 0;
    virtual bool writeCaptureVolume(int volume) = 0;
    virtual bool readCaptureMuted() = 0;
    virtual bool readMicBoostRange(int*, int*, int*) { return false; }
    virtual bool readMicBoostLevel(int*) { return false; }
    virtual bool writeMicBoostLevel(int) { return false; }

private:
    unsigned count(DeviceOp op, const char* call, DeviceKind kind);
    bool deviceAt(DeviceOp op, const char* call, DeviceKind kind, unsigned index, GUID* guid, std::wstring* name);

    std::shared_ptr<DeviceLists> lists_;
};

}  // namespace ZefVoice
