// The error of the JSON reader, the record readers and the writers.
#pragma once

#include <cstddef>
#include <string>

namespace pelm_base::json {

struct Error {
  // What went wrong, for example "duplicate field `type`",
  // "invalid type: floating point `30000.5`, expected u64",
  // "trailing characters", "recursion limit exceeded".
  std::string message;
  // The field of a record reader where it went wrong, as a path of names
  // ("context.session_id", "items[2]"); empty when there is none.
  std::string field;
  // The position in the text (1-based line, 1-based byte column) of a
  // parse error; 0 when the error did not come from a text.
  std::size_t line = 0;
  std::size_t column = 0;

  // The message, " in `field`" when a field is known, and
  // " at line L column C" when a position is known.
  std::string to_string() const;

  bool operator==(const Error&) const = default;
};

}  // namespace pelm_base::json
