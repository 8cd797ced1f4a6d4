#pragma once

#include <string>

// Display texts of the host's user-interface base library.
namespace TextHelper {

// The English display name of an ISO 3166-1 alpha-2 region code ("TW" -> "Taiwan", "CI" ->
// "Côte d'Ivoire"), in UTF-8. Codes compare exactly (case matters); an unknown code is its own
// name, so distinct unknown codes keep distinct names. Callable from any thread.
std::string getRegionName(const std::string& code);

}  // namespace TextHelper
