#pragma once

#include "host/platform/ZefAppState.h"

namespace Utilities {

// The process's application state, kept by the host's platform object.
namespace AppState {

// Sets the platform's state, which tells every state observer of a change before returning.
// Without a platform object the call is logged and has no effect.
void set(Zef::AppState state);
// The platform's state; the initial state (starting) without a platform object.
Zef::AppState get();

}  // namespace AppState

}  // namespace Utilities
