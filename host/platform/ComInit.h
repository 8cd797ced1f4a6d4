#pragma once

// The platform's component-model start and stop. Nothing here needs it; the plug-in still calls
// them at the places where a desktop host would initialise and release it.
namespace Platform {

inline long CoInitialize(void* /*reserved*/) { return 0; }
inline void CoUninitialize() {}

}  // namespace Platform
