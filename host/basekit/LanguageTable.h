#pragma once

#include <cstddef>

#include "host/basekit/IsoCodeEntry.h"

namespace Utilities {

// Every ISO 639-1 language (lower-case code, first English name), generated at build time.
extern const IsoCodeEntry kLanguageTable[];
extern const size_t kLanguageTableSize;

}  // namespace Utilities
