// The strict JSON reader of the whole system.
//
// RFC 8259 and nothing more: UTF-8 validated (no byte order mark), escapes
// checked (a lone surrogate is an error), no comments, no trailing commas, no
// NaN; white space (space, tab, line feed, carriage return) may surround the
// value and nothing else may follow it. Objects keep repeated keys (see
// value.hpp); the record readers decide what a repeated key means.
//
// Errors carry a short message and the position ("... at line L column C"),
// for example "trailing characters at line 1 column 4",
// "recursion limit exceeded at line 1 column 128",
// "EOF while parsing a value at line 1 column 1".
#pragma once

#include <cstddef>
#include <string_view>

#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/json/error.hpp"
#include "pelm-base/src/json/value.hpp"

namespace pelm_base::json {

// At most 127 arrays and objects may be open at once; the 128th is refused
// with "recursion limit exceeded".
inline constexpr std::size_t kDefaultMaxDepth = 127;

struct ParseOptions {
  // The greatest number of arrays and objects open at once.
  std::size_t max_depth = kDefaultMaxDepth;
};

std::expected<Value, Error> parse(std::string_view text, const ParseOptions& options = {});

}  // namespace pelm_base::json
