#pragma once

#include <cstddef>

#include "host/basekit/IsoCodeEntry.h"

namespace TextHelper {

// Every ISO 3166-1 region (alpha-2 code, English display name), generated at build time.
extern const IsoCodeEntry kRegionTable[];
extern const size_t kRegionTableSize;

}  // namespace TextHelper
