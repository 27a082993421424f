// The one place that brings in std::expected. Code includes this header
// rather than <expected>, so that a build with a standard library that lacks
// it (clang 14 over libstdc++ 12, used for the fuzz targets) gets the
// stand-in of expected_compat.hpp under the standard names instead.
#pragma once

#include <version>

#if defined(__cpp_lib_expected)
#include <expected>
#else
#include "pelm-base/src/expected_compat.hpp"

// The standard library has no std::expected: name the stand-in there, so
// that callers are the same in every build.
namespace std {
using pelm_base::compat::bad_expected_access;
using pelm_base::compat::expected;
using pelm_base::compat::unexpect;
using pelm_base::compat::unexpect_t;
using pelm_base::compat::unexpected;
}  // namespace std
#endif
