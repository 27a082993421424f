#include "pelm-rmm-proto/src/framing/wire_read.hpp"

#include <limits>

#include "pelm-base/src/json/parse.hpp"

namespace pelm_rmm_proto::framing::wire {

namespace json = pelm_base::json;

namespace {

ReadResult fail(json::Error e) { return std::unexpected(std::move(e)); }

json::Error out_of_range(const json::Value& v, std::string_view expected) {
  const char* what = v.kind() == json::Kind::i64 ? "negative integer" : "integer out of range";
  return json::custom_error("invalid value: " + std::string(what) + ", expected " +
                            std::string(expected));
}

}  // namespace

std::string_view kind_word(const json::Value& value) {
  switch (value.kind()) {
    case json::Kind::null:
      return "null";
    case json::Kind::boolean:
      return "boolean";
    case json::Kind::u64:
    case json::Kind::i64:
      return "integer";
    case json::Kind::double_:
      return "floating point";
    case json::Kind::string:
      return "string";
    case json::Kind::array:
      return "sequence";
    case json::Kind::object:
      return "map";
  }
  return "value";
}

json::Error type_error(const json::Value& value, std::string_view expected) {
  return json::custom_error("invalid type: " + std::string(kind_word(value)) + ", expected " +
                            std::string(expected));
}

ReadResult read(const json::Value& v, std::string& out) {
  if (!v.is_string()) return fail(type_error(v, "a string"));
  out.assign(v.as_string());
  return {};
}

ReadResult read(const json::Value& v, pelm_base::secret::SecretString& out) {
  if (!v.is_string()) return fail(type_error(v, "a string"));
  out.assign(v.as_string());
  return {};
}

ReadResult read(const json::Value& v, bool& out) {
  const bool* b = v.if_bool();
  if (b == nullptr) return fail(type_error(v, "a boolean"));
  out = *b;
  return {};
}

ReadResult read(const json::Value& v, std::uint32_t& out) {
  if (const std::uint64_t* u = v.if_u64()) {
    if (*u > std::numeric_limits<std::uint32_t>::max()) return fail(out_of_range(v, "u32"));
    out = static_cast<std::uint32_t>(*u);
    return {};
  }
  if (v.if_i64() != nullptr) return fail(out_of_range(v, "u32"));
  return fail(type_error(v, "u32"));
}

ReadResult read(const json::Value& v, std::uint64_t& out) {
  if (const std::uint64_t* u = v.if_u64()) {
    out = *u;
    return {};
  }
  if (v.if_i64() != nullptr) return fail(out_of_range(v, "u64"));
  return fail(type_error(v, "u64"));
}

ReadResult read(const json::Value& v, std::int64_t& out) {
  if (const std::uint64_t* u = v.if_u64()) {
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return fail(out_of_range(v, "i64"));
    }
    out = static_cast<std::int64_t>(*u);
    return {};
  }
  if (const std::int64_t* i = v.if_i64()) {
    out = *i;
    return {};
  }
  return fail(type_error(v, "i64"));
}

ReadResult read(const json::Value& v, std::vector<std::string>& out) {
  const json::Array* a = v.if_array();
  if (a == nullptr) return fail(type_error(v, "a sequence of strings"));
  std::vector<std::string> items;
  items.reserve(a->size());
  for (std::size_t i = 0; i < a->size(); ++i) {
    const json::Value& e = (*a)[i];
    if (!e.is_string()) {
      json::Error err = type_error(e, "a string");
      json::detail::prefix_field(err, std::to_string(i), true);
      return fail(std::move(err));
    }
    items.emplace_back(e.as_string());
  }
  out = std::move(items);
  return {};
}

std::expected<json::Value, json::Error> parse(std::string_view text) {
  auto v = json::parse(text);
  if (!v && v.error().message.starts_with("unexpected character")) {
    v.error().message = "unexpected character";
  }
  return v;
}

}  // namespace pelm_rmm_proto::framing::wire
