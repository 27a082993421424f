// Full Unicode lowercase mapping, as case-insensitive selector operators need.
#pragma once

#include <string>
#include <string_view>

namespace quarl_core::text {

// The full lowercase mapping of the whole text: the simple mappings, the
// unconditional one-to-many mapping of U+0130 (to "i" and U+0307), and the
// final-sigma rule (a capital sigma that ends a word becomes U+03C2).
// Ill-formed bytes are copied through unchanged.
std::string to_lowercase(std::string_view text);

}  // namespace quarl_core::text
