// Record identifiers derived from identifying texts: the SHA-256 digest of
// the text's bytes in lower-case hexadecimal (64 characters), the same on
// every machine and in every run.
#pragma once

#include <string>
#include <string_view>

namespace pelm_rmm::util {

std::string uid_hash(std::string_view text);

}  // namespace pelm_rmm::util
