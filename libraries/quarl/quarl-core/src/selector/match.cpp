// Testing one element record against one simple selector.

#include <cmath>

#include "libraries/quarl/quarl-core/src/selector/selector.hpp"
#include "pelm-base/src/json/write.hpp"
#include "pelm-base/src/text/lowercase.hpp"

namespace quarl_core::selector {
namespace {

using element::ElementData;

std::string bool_text(bool b) { return b ? "true" : "false"; }

std::optional<std::string> opt_bool_text(const std::optional<bool>& b) {
  if (!b) return std::nullopt;
  return bool_text(*b);
}

std::optional<std::string> number_text(const std::optional<double>& d) {
  if (!d || !std::isfinite(*d)) return std::nullopt;
  std::string out;
  pelm_base::json::append_double(*d, out);
  return out;
}

std::optional<std::string> raw_text(const ElementData& record, std::string_view key) {
  const auto it = record.raw.find(key);
  if (it == record.raw.end()) return std::nullopt;
  const pelm_base::json::Value& v = it->second;
  if (v.is_null()) return std::nullopt;
  if (v.is_string()) return std::string(v.as_string());
  auto written = pelm_base::json::write(v);
  // Only text that is not UTF-8 fails to write; such a value has no text.
  if (!written) return std::nullopt;
  return std::move(*written);
}

bool raw_role_equals(const ElementData& record, std::string_view name) {
  static constexpr std::string_view kKeys[] = {"ax_role", "ax_subrole", "atspi_role", "class_name"};
  for (const std::string_view key : kKeys) {
    const auto it = record.raw.find(key);
    if (it != record.raw.end() && it->second.is_string() && it->second.as_string() == name) {
      return true;
    }
  }
  return false;
}

bool contains_lower(std::string_view haystack, std::string_view needle, AttrOp op) {
  const std::string h = pelm_base::text::to_lowercase(haystack);
  const std::string n = pelm_base::text::to_lowercase(needle);
  switch (op) {
    case AttrOp::Contains:
      return h.find(n) != std::string::npos;
    case AttrOp::StartsWith:
      return h.starts_with(n);
    case AttrOp::EndsWith:
      return h.ends_with(n);
    case AttrOp::Equals:
      break;
  }
  return h == n;
}

}  // namespace

std::optional<std::string> attribute_text(const ElementData& r, std::string_view name) {
  if (name == "role") return std::string(role::to_string(r.role));
  if (name == "name") return r.name;
  if (name == "value") return r.value;
  if (name == "description") return r.description;
  if (name == "stable_id") return r.stable_id;
  if (name == "enabled") return bool_text(r.enabled);
  if (name == "visible") return bool_text(r.visible);
  if (name == "focused") return bool_text(r.focused);
  if (name == "active") return bool_text(r.active);
  if (name == "selected") return bool_text(r.selected);
  if (name == "editable") return bool_text(r.editable);
  if (name == "focusable") return bool_text(r.focusable);
  if (name == "modal") return bool_text(r.modal);
  if (name == "required") return bool_text(r.required);
  if (name == "busy") return bool_text(r.busy);
  if (name == "expanded") return opt_bool_text(r.expanded);
  if (name == "minimized") return opt_bool_text(r.minimized);
  if (name == "maximized") return opt_bool_text(r.maximized);
  if (name == "fullscreen") return opt_bool_text(r.fullscreen);
  if (name == "checked") {
    if (!r.checked) return std::nullopt;
    return std::string(element::to_string(*r.checked));
  }
  if (name == "bounds") {
    if (!r.bounds) return std::nullopt;
    const element::Rect& b = *r.bounds;
    return "{\"height\":" + std::to_string(b.height) + ",\"width\":" + std::to_string(b.width) +
           ",\"x\":" + std::to_string(b.x) + ",\"y\":" + std::to_string(b.y) + "}";
  }
  if (name == "numeric_value") return number_text(r.numeric_value);
  if (name == "min_value") return number_text(r.min_value);
  if (name == "max_value") return number_text(r.max_value);
  return raw_text(r, name);
}

bool match_op(AttrOp op, std::string_view expected, std::optional<std::string_view> actual) {
  if (!actual) return false;
  if (op == AttrOp::Equals) return *actual == expected;
  return contains_lower(*actual, expected, op);
}

bool matches_simple(const ElementData& record, const SimpleSelector& simple) {
  switch (simple.role.kind) {
    case RoleMatch::Kind::Any:
      break;
    case RoleMatch::Kind::Known:
      if (record.role != simple.role.role) return false;
      break;
    case RoleMatch::Kind::Raw:
      if (!raw_role_equals(record, simple.role.raw)) return false;
      break;
  }
  for (const AttrFilter& f : simple.filters) {
    const std::optional<std::string> actual = attribute_text(record, f.name);
    std::optional<std::string_view> view;
    if (actual) view = *actual;
    if (!match_op(f.op, f.value, view)) return false;
  }
  return true;
}

}  // namespace quarl_core::selector
