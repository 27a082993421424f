// Record readers: a C++ struct from a JSON object (by key) or from a JSON
// array (by position, in the order the fields are declared).
//
//   struct Hello { std::string type; std::uint32_t protocol_version = 0;
//                  std::optional<std::string> name; bool ready = false; };
//
//   std::expected<void, json::Error> read_value(const json::Value& v, Hello& out) {
//     return json::read_record(v, {.expecting = "struct Hello"}, [&](json::RecordReader& r) {
//       r.required("type", out.type);
//       r.required("protocol_version", out.protocol_version);
//       r.optional("name", out.name);     // absent or null: none
//       r.optional("ready", out.ready);   // absent: keeps its default
//     });
//   }
//
// A `read_value` overload for a type (found by argument-dependent lookup)
// makes it usable as a field of other records, in std::optional and in
// std::vector. Built in: bool, every integer type (range-checked; a number
// with a fraction or exponent is refused), double (any number), std::string,
// json::String, secret::SecretString, json::Value (anything), json::Object,
// json::Array, std::optional<T> (null is none) and std::vector<T>.
//
// Object form: keys in any order; a field may have one alias; a key that is
// not declared is skipped with its value, or refused (UnknownKeys::refuse);
// a declared key given twice (or under its name and its alias) is refused
// ("duplicate field `x`"), or the last one is taken (DuplicateKeys::last_wins,
// which still refuses name and alias together). When several problems exist
// the one reported is the first in member order, missing fields last.
//
// Array form: element i is the i-th declared field; missing trailing
// elements take their defaults, unless a required field is missing
// ("invalid length 2, expected struct X with 3 elements"); extra elements are
// refused ("invalid length 4, expected fewer elements in array").
//
// Messages follow serde's wording: "missing field `x`", "duplicate field `x`",
// "unknown field `x`, expected one of `a`, `b`", "invalid type: floating point
// `30000.5`, expected u64", "invalid value: integer `-1`, expected u64". The
// failing field's path goes into Error::field (shown by to_string() as
// " in `path`").
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/json/error.hpp"
#include "pelm-base/src/json/value.hpp"
#include "pelm-base/src/secret/secret.hpp"

namespace pelm_base::json {

using ReadResult = std::expected<void, Error>;

// What a value is, in the words of the error messages: "string \"abc\"",
// "integer `5`", "floating point `1.5`", "boolean `true`", "null",
// "sequence", "map". Long strings are cut.
std::string describe(const Value& value);

// "invalid type: <describe(value)>, expected <expected>".
Error invalid_type(const Value& value, std::string_view expected);
// "invalid value: <describe(value)>, expected <expected>".
Error invalid_value(const Value& value, std::string_view expected);
// An error with a message of the caller's own (a check that failed).
Error custom_error(std::string message);

// Built-in readers.
ReadResult read_value(const Value& v, bool& out);
ReadResult read_value(const Value& v, double& out);
ReadResult read_value(const Value& v, std::string& out);
ReadResult read_value(const Value& v, String& out);
ReadResult read_value(const Value& v, secret::SecretString& out);
ReadResult read_value(const Value& v, Value& out);
ReadResult read_value(const Value& v, Object& out);
ReadResult read_value(const Value& v, Array& out);

namespace detail {
ReadResult read_unsigned(const Value& v, std::uint64_t max, std::string_view name,
                         std::uint64_t& out);
ReadResult read_signed(const Value& v, std::int64_t min, std::int64_t max, std::string_view name,
                       std::int64_t& out);
void prefix_field(Error& e, std::string_view prefix, bool index);
}  // namespace detail

template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>) ReadResult
    read_value(const Value& v, I& out) {
  static constexpr std::string_view names_u[] = {"u8", "u16", "u32", "u64"};
  static constexpr std::string_view names_i[] = {"i8", "i16", "i32", "i64"};
  constexpr std::size_t idx = sizeof(I) == 1 ? 0 : sizeof(I) == 2 ? 1 : sizeof(I) == 4 ? 2 : 3;
  if constexpr (std::is_unsigned_v<I>) {
    std::uint64_t x = 0;
    auto r = detail::read_unsigned(v, std::numeric_limits<I>::max(), names_u[idx], x);
    if (r) out = static_cast<I>(x);
    return r;
  } else {
    std::int64_t x = 0;
    auto r = detail::read_signed(v, std::numeric_limits<I>::min(), std::numeric_limits<I>::max(),
                                 names_i[idx], x);
    if (r) out = static_cast<I>(x);
    return r;
  }
}

template <class T>
ReadResult read_value(const Value& v, std::optional<T>& out);
template <class T, class A>
ReadResult read_value(const Value& v, std::vector<T, A>& out);

// A field's key and, optionally, one alias.
struct Key {
  std::string_view name;
  std::string_view alias;

  Key(const char* n) : name(n) {}
  Key(std::string_view n) : name(n) {}
  Key(std::string_view n, std::string_view a) : name(n), alias(a) {}
};

enum class UnknownKeys { skip, refuse };
enum class DuplicateKeys { refuse, last_wins };

struct RecordShape {
  // What the record is, for messages: "struct ServiceConfig".
  std::string_view expecting;
  UnknownKeys unknown = UnknownKeys::skip;
  DuplicateKeys duplicates = DuplicateKeys::refuse;
  // Whether the array form is accepted.
  bool array_form = true;
  // The expectation of a short array; empty: expecting + " with N elements"
  // (N the number of declared fields).
  std::string_view array_expecting = {};
};

class RecordReader {
 public:
  RecordReader(const Value& value, const RecordShape& shape);

  // A field that must be present.
  template <class T>
  void required(Key key, T& out) {
    field(key, true, [&](const Value& v) { return read_value(v, out); });
  }
  // A field that may be absent; then `out` keeps the value it has.
  template <class T>
  void optional(Key key, T& out) {
    field(key, false, [&](const Value& v) { return read_value(v, out); });
  }
  // The same with a reader of the caller's: read(const Value&) -> ReadResult.
  template <class F>
  void required_with(Key key, F&& read) {
    field(key, true, std::forward<F>(read));
  }
  template <class F>
  void optional_with(Key key, F&& read) {
    field(key, false, std::forward<F>(read));
  }

  // Whether the record came as an array.
  bool is_array_form() const { return array_ != nullptr; }

  // For read_record.
  bool shape_ok() const { return shape_ok_; }
  ReadResult finish();

 private:
  template <class F>
  void field(Key key, bool required, F&& read) {
    std::size_t pos = 0;
    const Value* v = locate(key, required, pos);
    if (v == nullptr) return;
    ReadResult r = read(*v);
    if (!r) fail(pos, std::move(r.error()), key.name);
  }

  const Value* locate(Key key, bool required, std::size_t& pos);
  void fail(std::size_t pos, Error e, std::string_view field_name);
  void fail_plain(std::size_t pos, Error e);

  const RecordShape& shape_;
  const Object* object_ = nullptr;
  const Array* array_ = nullptr;
  bool shape_ok_ = false;
  std::size_t fields_ = 0;
  std::vector<Key> declared_;
  std::size_t error_pos_ = static_cast<std::size_t>(-1);
  std::optional<Error> error_;
  bool short_array_ = false;
};

// Reads a record: `fields(RecordReader&)` declares the fields in order.
template <class F>
ReadResult read_record(const Value& value, const RecordShape& shape, F&& fields) {
  RecordReader r(value, shape);
  if (!r.shape_ok()) return r.finish();
  fields(r);
  return r.finish();
}

template <class T>
ReadResult read_value(const Value& v, std::optional<T>& out) {
  if (v.is_null()) {
    out.reset();
    return {};
  }
  T inner{};
  ReadResult r = read_value(v, inner);
  if (r) out = std::move(inner);
  return r;
}

template <class T, class A>
ReadResult read_value(const Value& v, std::vector<T, A>& out) {
  const Array* a = v.if_array();
  if (a == nullptr) return std::unexpected(invalid_type(v, "a sequence"));
  std::vector<T, A> items;
  items.reserve(a->size());
  for (std::size_t i = 0; i < a->size(); ++i) {
    T item{};
    ReadResult r = read_value((*a)[i], item);
    if (!r) {
      detail::prefix_field(r.error(), std::to_string(i), true);
      return r;
    }
    items.push_back(std::move(item));
  }
  out = std::move(items);
  return {};
}

}  // namespace pelm_base::json
