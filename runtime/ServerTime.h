#pragma once

#include <cstdint>

// The servers' clock in seconds, from the configuration store; the local clock (cut to 32 bits)
// when the store cannot be had. Callable on any thread.
uint32_t getServerTime();
