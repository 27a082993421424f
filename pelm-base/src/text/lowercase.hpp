// Full Unicode lowercase mapping, for the texts that are compared without
// case: the accessibility selectors' case-insensitive operators, the process
// list's filter and name order, the log query's keyword.
#pragma once

#include <string>
#include <string_view>

namespace pelm_base::text {

// The full lowercase mapping of the whole text: the simple mappings, the
// unconditional one-to-many mapping of U+0130 (to "i" and U+0307), and the
// final-sigma rule (a capital sigma that ends a word becomes U+03C2).
// Ill-formed bytes are copied through unchanged.
std::string to_lowercase(std::string_view text);

}  // namespace pelm_base::text
