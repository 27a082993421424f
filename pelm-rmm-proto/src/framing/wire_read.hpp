// Field readers for the records of the local link whose errors never repeat
// the value that was refused. Records of this link carry passwords, tokens,
// attach tickets and relay credentials, and their decoding errors are
// logged: an error names the field (through the record reader's path) and
// the kind of JSON value found and expected ("invalid type: string, expected
// u32"), never the value itself.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/json/record.hpp"
#include "pelm-base/src/json/value.hpp"
#include "pelm-base/src/secret/secret.hpp"

namespace pelm_rmm_proto::framing::wire {

using pelm_base::json::ReadResult;

// "null", "boolean", "integer", "floating point", "string", "sequence" or
// "map".
std::string_view kind_word(const pelm_base::json::Value& value);

// "invalid type: <kind_word>, expected <expected>".
pelm_base::json::Error type_error(const pelm_base::json::Value& value, std::string_view expected);

ReadResult read(const pelm_base::json::Value& v, std::string& out);
ReadResult read(const pelm_base::json::Value& v, pelm_base::secret::SecretString& out);
ReadResult read(const pelm_base::json::Value& v, bool& out);
ReadResult read(const pelm_base::json::Value& v, std::uint32_t& out);
ReadResult read(const pelm_base::json::Value& v, std::uint64_t& out);
ReadResult read(const pelm_base::json::Value& v, std::int64_t& out);
// An array whose elements are all strings.
ReadResult read(const pelm_base::json::Value& v, std::vector<std::string>& out);

// `null` gives none; anything else is read as T.
template <class T>
ReadResult read(const pelm_base::json::Value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T inner{};
  ReadResult r = read(v, inner);
  if (r) out = std::move(inner);
  return r;
}

// Parses one frame's text (see json::parse). A syntax error outside a
// string is reported without the character found there.
std::expected<pelm_base::json::Value, pelm_base::json::Error> parse(std::string_view text);

// The reader of one field, for RecordReader::required_with / optional_with.
template <class T>
auto into(T& out) {
  return [&out](const pelm_base::json::Value& v) { return read(v, out); };
}

// json::read_record, except that a value of the wrong shape is refused
// without being described.
template <class F>
ReadResult read_record(const pelm_base::json::Value& value,
                       const pelm_base::json::RecordShape& shape, F&& fields) {
  if (!value.is_object() && !(shape.array_form && value.is_array())) {
    return std::unexpected(type_error(value, shape.expecting));
  }
  return pelm_base::json::read_record(value, shape, std::forward<F>(fields));
}

}  // namespace pelm_rmm_proto::framing::wire
