// The JSON writers of the whole system.
//
// Compact form: no white space at all, members in their order, strings with
// the standard escapes (quotation mark, reverse solidus, \b \f \n \r \t, other
// control characters as \u00xx) and every other character as its UTF-8 bytes;
// integers in decimal; doubles in the shortest form that reads back to the
// same value, always recognisable as a double ("1.0", "0.1", "1e-7",
// "1.5e20"), and null when not finite.
//
// Pretty form: two spaces of indentation per level, one member or element
// per line, ": " after a key, "[]" and "{}" for empty containers, no line
// break at the end.
//
// A string or key that is not valid UTF-8 fails with "invalid UTF-8 in
// string". The overloads that append to a json::String write into a buffer
// that is wiped when released, for documents that hold secrets.
#pragma once

#include <string>
#include <string_view>

#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/json/error.hpp"
#include "pelm-base/src/json/value.hpp"

namespace pelm_base::json {

std::expected<std::string, Error> write(const Value& value);
std::expected<void, Error> write(const Value& value, std::string& out);
std::expected<void, Error> write(const Value& value, String& out);

std::expected<std::string, Error> write_pretty(const Value& value);
std::expected<void, Error> write_pretty(const Value& value, std::string& out);
std::expected<void, Error> write_pretty(const Value& value, String& out);

// Appends `text` as a quoted, escaped JSON string.
std::expected<void, Error> append_string(std::string_view text, std::string& out);
std::expected<void, Error> append_string(std::string_view text, String& out);

// Appends a double in the form described above.
void append_double(double value, std::string& out);

}  // namespace pelm_base::json
