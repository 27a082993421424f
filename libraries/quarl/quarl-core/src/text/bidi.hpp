// Removal of the bidirectional formatting characters from element texts.
#pragma once

#include <optional>
#include <string>

namespace quarl_core::text {

// Removes U+200E, U+200F, U+202A to U+202E and U+2066 to U+2069 wherever they
// stand; every other character stays. Absent stays absent; a text without any
// of them is returned as it was passed (moved through, not rebuilt).
std::optional<std::string> strip_bidi_opt(std::optional<std::string> text);

}  // namespace quarl_core::text
