/*
 * Answers device manager calls in two steps: admit() gets the operation and a text of the call,
 * and only an admitted call goes on to the shared device lists or to the backend's read and write
 * hooks. Counts and lookups by index go through two helpers that serve both device kinds. No list
 * is kept here between calls, so a count and a later lookup may see different lists.
 */
#include "host/voice/DeviceListCore.h"

#include "host/uibase/VoiceGuidText.h"

namespace ZefVoice {

namespace {

std::string guidCall(const char* name, const GUID& device) {
    return std::string(name) + "(" + TextHelper::getVoiceDeviceGuidString(device) + ")";
}

std::string numberCall(const char* name, long long value) {
    return std::string(name) + "(" + std::to_string(value) + ")";
}

}  // namespace

unsigned DeviceListCore::count(DeviceOp op, const char* call, DeviceKind kind) {
    if (!admit(op, call)) return 0;
    return static_cast<unsigned>(lists_->listed(kind).size());
}

// The call text carries the index, as in "getRenderDevice(7)", and reaches admit() before the
// range check, so a backend also sees calls whose index is out of range.
bool DeviceListCore::deviceAt(DeviceOp op, const char* call, DeviceKind kind, unsigned index, GUID* guid,
                              std::wstring* name) {
    if (!admit(op, numberCall(call, index))) return false;
    // One copy serves the range check and both reads, so the GUID and the name come from the same
    // entry even if the devices change meanwhile.
    const std::vector<ListedDevice> list = lists_->listed(kind);
    if (index >= list.size()) return false;
    // Either output may be null when the caller wants just the other; a false return leaves both
    // unwritten.
    if (guid) *guid = list[index].guid;
    if (name) *name = list[index].name;
    return true;
}

unsigned DeviceListCore::getRenderDeviceCount() {
    return count(DeviceOp::GetRenderDeviceCount, "getRenderDeviceCount()", DeviceKind::Render);
}

unsigned DeviceListCore::getCaptureDeviceCount() {
    return count(DeviceOp::GetCaptureDeviceCount, "getCaptureDeviceCount()", DeviceKind::Capture);
}

GUID DeviceListCore::getCurrentRenderDevice() {
    if (!admit(DeviceOp::GetCurrentRenderDevice, "getCurrentRenderDevice()")) return GUID();
    return lists_->current(DeviceKind::Render);
}

GUID DeviceListCore::getCurrentCaptureDevice() {
    if (!admit(DeviceOp::GetCurrentCaptureDevice, "getCurrentCaptureDevice()")) return GUID();
    return lists_->current(DeviceKind::Capture);
}

bool DeviceListCore::getRenderDevice(unsigned index, GUID* guid, std::wstring* name) {
    return deviceAt(DeviceOp::GetRenderDevice, "getRenderDevice", DeviceKind::Render, index, guid, name);
}

bool DeviceListCore::getCaptureDevice(unsigned index, GUID* guid, std::wstring* name) {
    return deviceAt(DeviceOp::GetCaptureDevice, "getCaptureDevice", DeviceKind::Capture, index, guid, name);
}

bool DeviceListCore::setRenderDevice(const GUID& device) {
    // The order around && matters: a refused call returns false before choose() can change the
    // current device.
    return admit(DeviceOp::SetRenderDevice, guidCall("setRenderDevice", device)) &&
           lists_->choose(DeviceKind::Render, device);
}

bool DeviceListCore::setCaptureDevice(const GUID& device) {
    return admit(DeviceOp::SetCaptureDevice, guidCall("setCaptureDevice", device)) &&
           lists_->choose(DeviceKind::Capture, device);
}

bool DeviceListCore::getCaptureVolume(int* volume) {
    return admit(DeviceOp::GetCaptureVolume, "getCaptureVolume()") && readCaptureVolume(volume);
}

bool DeviceListCore::setCaptureVolume(int volume) {
    return admit(DeviceOp::SetCaptureVolume, numberCall("setCaptureVolume", volume)) && writeCaptureVolume(volume);
}

bool DeviceListCore::isCaptureMuted() {
    return admit(DeviceOp::IsCaptureMuted, "isCaptureMuted()") && readCaptureMuted();
}

bool DeviceListCore::getMicBoostRange(int* min, int* max, int* step) {
    return admit(DeviceOp::GetMicBoostRange, "getMicBoostRange()") && readMicBoostRange(min, max, step);
}

bool DeviceListCore::getMicBoostLevel(int* level) {
    return admit(DeviceOp::GetMicBoostLevel, "getMicBoostLevel()") && readMicBoostLevel(level);
}

bool DeviceListCore::setMicBoostLevel(int level) {
    return admit(DeviceOp::SetMicBoostLevel, numberCall("setMicBoostLevel", level)) && writeMicBoostLevel(level);
}

}  // namespace ZefVoice
