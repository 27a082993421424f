#include "pelm-accessibility/src/uiql_query/query.hpp"

#include <array>
#include <utility>

#include "pelm-base/src/json/parse.hpp"
#include "pelm-base/src/json/record.hpp"
#include "pelm-base/src/json/write.hpp"

namespace pelm_accessibility::uiql {

namespace json = pelm_base::json;

namespace {

constexpr std::array<std::string_view, 12> kOpNames = {
    "context", "find",   "get",   "children", "ancestors", "screenshot",
    "click",   "invoke", "focus", "type",     "set_value", "key"};
constexpr std::array<std::string_view, 2> kSourceNames = {"window", "desktop_crop"};
constexpr std::array<std::string_view, 2> kFormatNames = {"png", "jpg"};
constexpr std::array<std::string_view, 4> kModifierNames = {"ctrl", "alt", "shift", "meta"};

// The name of an enumeration value: a string, or a one-member object whose
// member is the name and holds null. nullptr for any other form.
const json::String* enum_name(const json::Value& v) {
  if (const json::String* s = v.if_string()) return s;
  if (const json::Object* o = v.if_object()) {
    if (o->size() == 1 && (*o)[0].value.is_null()) return &(*o)[0].key;
  }
  return nullptr;
}

template <class E, std::size_t N>
json::ReadResult read_enum(const json::Value& v, const std::array<std::string_view, N>& names,
                           std::string_view what, E& out) {
  const json::String* name = enum_name(v);
  if (name == nullptr) return std::unexpected(json::invalid_type(v, what));
  const std::string_view text(*name);
  for (std::size_t i = 0; i < N; ++i) {
    if (names[i] == text) {
      out = static_cast<E>(i);
      return {};
    }
  }
  return std::unexpected(json::invalid_value(v, what));
}

// A sub-record's array form must hold every member.
json::ReadResult check_full_array(const json::Value& v, std::size_t members,
                                  std::string_view what) {
  if (const json::Array* a = v.if_array(); a != nullptr && a->size() != members) {
    return std::unexpected(json::custom_error("invalid length " + std::to_string(a->size()) +
                                              ", expected " + std::string(what) + " with " +
                                              std::to_string(members) + " elements"));
  }
  return {};
}

constexpr json::RecordShape shape(std::string_view expecting) {
  return json::RecordShape{.expecting = expecting,
                           .unknown = json::UnknownKeys::refuse,
                           .duplicates = json::DuplicateKeys::refuse,
                           .array_form = true};
}

// A sub-record of the query (`what`, of `members` fields that `fields`
// declares): its array form holds every member, and a key it does not know
// or repeats is refused.
template <class Fields>
json::ReadResult read_sub_record(const json::Value& v, std::string_view what, std::size_t members,
                                 Fields&& fields) {
  if (auto r = check_full_array(v, members, what); !r) return r;
  return json::read_record(v, shape(what), std::forward<Fields>(fields));
}

}  // namespace

std::string_view to_string(Op op) { return kOpNames[static_cast<std::size_t>(op)]; }

std::optional<Op> op_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kOpNames.size(); ++i) {
    if (kOpNames[i] == name) return static_cast<Op>(i);
  }
  return std::nullopt;
}

bool is_action(Op op) { return op >= Op::Click; }

std::string_view to_string(Source source) { return kSourceNames[static_cast<std::size_t>(source)]; }
std::string_view to_string(ImageFormat format) {
  return kFormatNames[static_cast<std::size_t>(format)];
}
std::string_view to_string(Modifier modifier) {
  return kModifierNames[static_cast<std::size_t>(modifier)];
}

// Readers found by argument-dependent lookup from the record readers (also
// inside std::optional and std::vector).
json::ReadResult read_value(const json::Value& v, Op& out) {
  return read_enum(v, kOpNames, "enum Op", out);
}
json::ReadResult read_value(const json::Value& v, Source& out) {
  return read_enum(v, kSourceNames, "enum Source", out);
}
json::ReadResult read_value(const json::Value& v, ImageFormat& out) {
  if (const json::String* name = enum_name(v); name != nullptr && *name == "jpeg") {
    out = ImageFormat::Jpg;
    return {};
  }
  return read_enum(v, kFormatNames, "enum ImageFormat", out);
}
json::ReadResult read_value(const json::Value& v, Modifier& out) {
  return read_enum(v, kModifierNames, "enum Modifier", out);
}

json::ReadResult read_value(const json::Value& v, Scope& out) {
  return read_sub_record(v, "struct Scope", 4, [&](json::RecordReader& r) {
    r.optional("ref", out.ref);
    r.optional("pid", out.pid);
    r.optional("active_window", out.active_window);
    r.optional("shell", out.shell);
  });
}

json::ReadResult read_value(const json::Value& v, Budget& out) {
  return read_sub_record(v, "struct Budget", 3, [&](json::RecordReader& r) {
    r.optional("max_nodes", out.max_nodes);
    r.optional("max_depth", out.max_depth);
    r.optional("timeout_ms", out.timeout_ms);
  });
}

json::ReadResult read_value(const json::Value& v, ImageOptions& out) {
  return read_sub_record(v, "struct ImageOptions", 4, [&](json::RecordReader& r) {
    // May be absent (png) but not null.
    r.optional("format", out.format);
    r.optional("quality", out.quality);
    r.optional("max_width", out.max_width);
    r.optional("max_height", out.max_height);
  });
}

json::ReadResult read_value(const json::Value& v, Crop& out) {
  return read_sub_record(v, "struct Crop", 4, [&](json::RecordReader& r) {
    r.required("x", out.x);
    r.required("y", out.y);
    r.required("width", out.width);
    r.required("height", out.height);
  });
}

std::expected<Query, json::Error> read_query(const json::Value& value) {
  static constexpr json::RecordShape kShape = shape("struct Query");
  Query q;
  auto r = json::read_record(value, kShape, [&](json::RecordReader& rr) {
    rr.required("op", q.op);
    rr.optional("scope", q.scope);
    rr.optional("selector", q.selector);
    rr.optional("ref", q.ref);
    rr.optional("fields", q.fields);
    rr.optional("limit", q.limit);
    rr.optional_with("budget", [&](const json::Value& b) -> json::ReadResult {
      if (b.is_null()) {
        q.budget = Budget{};
        return {};
      }
      return read_value(b, q.budget);
    });
    rr.optional("source", q.source);
    rr.optional("image", q.image);
    rr.optional("crop", q.crop);
    rr.optional("text", q.text);
    rr.optional("value", q.value);
    rr.optional("key", q.key);
    rr.optional("modifiers", q.modifiers);
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return q;
}

std::expected<Query, json::Error> read_query(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected(std::move(v.error()));
  return read_query(*v);
}

namespace {

template <class T>
json::Value or_null(const std::optional<T>& v) {
  if (!v) return nullptr;
  return json::Value(*v);
}

}  // namespace

json::Value query_to_value(const Query& q) {
  json::Object o;
  o.push_back("op", to_string(q.op));
  if (q.scope) {
    json::Object s;
    if (q.scope->ref) s.push_back("ref", *q.scope->ref);
    if (q.scope->pid) s.push_back("pid", *q.scope->pid);
    if (q.scope->active_window) s.push_back("active_window", *q.scope->active_window);
    if (q.scope->shell) s.push_back("shell", *q.scope->shell);
    o.push_back("scope", std::move(s));
  }
  if (q.selector) o.push_back("selector", *q.selector);
  if (q.ref) o.push_back("ref", *q.ref);
  if (q.fields) {
    json::Array a;
    for (const std::string& f : *q.fields) a.emplace_back(f);
    o.push_back("fields", std::move(a));
  }
  if (q.limit) o.push_back("limit", *q.limit);
  o.push_back("budget", json::Object{{"max_nodes", or_null(q.budget.max_nodes)},
                                     {"max_depth", or_null(q.budget.max_depth)},
                                     {"timeout_ms", or_null(q.budget.timeout_ms)}});
  if (q.source) o.push_back("source", to_string(*q.source));
  if (q.image) {
    o.push_back("image", json::Object{{"format", to_string(q.image->format)},
                                      {"quality", or_null(q.image->quality)},
                                      {"max_width", or_null(q.image->max_width)},
                                      {"max_height", or_null(q.image->max_height)}});
  }
  if (q.crop) {
    o.push_back("crop", json::Object{{"x", q.crop->x},
                                     {"y", q.crop->y},
                                     {"width", q.crop->width},
                                     {"height", q.crop->height}});
  }
  if (q.text) o.push_back("text", *q.text);
  if (q.value) o.push_back("value", *q.value);
  if (q.key) o.push_back("key", *q.key);
  if (q.modifiers) {
    json::Array a;
    for (Modifier m : *q.modifiers) a.emplace_back(to_string(m));
    o.push_back("modifiers", std::move(a));
  }
  return json::Value(std::move(o));
}

std::expected<std::string, json::Error> write_query(const Query& query) {
  return json::write(query_to_value(query));
}

}  // namespace pelm_accessibility::uiql
