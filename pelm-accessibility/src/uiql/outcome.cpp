#include "pelm-accessibility/src/uiql/outcome.hpp"

#include <cmath>
#include <map>

#include "pelm-accessibility/src/uiql/session.hpp"
#include "pelm-accessibility/src/uiql/summary.hpp"
#include "pelm-accessibility/src/uiql_image/image.hpp"
#include "pelm-base/src/json/record.hpp"
#include "pelm-base/src/json/write.hpp"

namespace pelm_accessibility::uiql {

namespace json = pelm_base::json;
using quarl_core::element::CheckState;
using quarl_core::element::Rect;

namespace {

template <class T>
json::Value or_null(const std::optional<T>& v) {
  if (!v) return nullptr;
  return json::Value(*v);
}

json::Value rect_in_order(const Rect& r) {
  return json::Object{{"x", r.x}, {"y", r.y}, {"width", r.width}, {"height", r.height}};
}

json::Value finite_or_null(double d) {
  if (!std::isfinite(d)) return nullptr;
  return d;
}

json::Value query_result_value(const QueryResult& r) {
  return json::Object{{"epoch", r.epoch},
                      {"observation", r.observation},
                      {"started_at_ms", r.started_at_ms},
                      {"finished_at_ms", r.finished_at_ms},
                      {"coordinate_space", r.coordinate_space},
                      {"scope", or_null(r.scope)},
                      {"items", r.items},
                      {"complete", r.complete},
                      {"limit_reason", or_null(r.limit_reason)},
                      {"visited", r.visited}};
}

json::Value action_result_value(const ActionResult& r) {
  return json::Object{{"kind", r.kind},
                      {"epoch", r.epoch},
                      {"observation", r.observation},
                      {"ref", r.ref},
                      {"op", to_string(r.op)},
                      {"completed", r.completed},
                      {"started_at_ms", r.started_at_ms},
                      {"finished_at_ms", r.finished_at_ms}};
}

json::Value image_result_value(const ImageResult& r) {
  const CaptureBounds& c = r.capture_bounds;
  json::Value image = image_info_value(r.image);
  return json::Object{{"kind", r.kind},
                      {"epoch", r.epoch},
                      {"observation", r.observation},
                      {"ref", r.ref},
                      {"source", to_string(r.source)},
                      {"started_at_ms", r.started_at_ms},
                      {"finished_at_ms", r.finished_at_ms},
                      {"window_bounds", rect_in_order(r.window_bounds)},
                      {"capture_bounds", json::Object{{"x", finite_or_null(c.x)},
                                                      {"y", finite_or_null(c.y)},
                                                      {"width", finite_or_null(c.width)},
                                                      {"height", finite_or_null(c.height)}}},
                      {"coordinate_space", r.coordinate_space},
                      {"mapping", r.mapping},
                      {"content_freshness", r.content_freshness},
                      {"redaction", r.redaction},
                      {"image", std::move(image)}};
}

using Sorted = std::map<std::string, json::Value, std::less<>>;

json::Value sorted_object(Sorted members) {
  json::Object o;
  o.reserve(members.size());
  for (auto& [key, value] : members) o.push_back(key, std::move(value));
  return o;
}

json::Value optional_bool(const std::optional<bool>& b) { return or_null(b); }

std::string_view checked_text(CheckState s) {
  switch (s) {
    case CheckState::On:
      return "On";
    case CheckState::Mixed:
      return "Mixed";
    case CheckState::Off:
      break;
  }
  return "Off";
}

json::Value states_value(const ElementData& e) {
  Sorted s;
  s.emplace("active", e.active);
  s.emplace("busy", e.busy);
  s.emplace("checked", e.checked ? json::Value(checked_text(*e.checked)) : json::Value());
  s.emplace("editable", e.editable);
  s.emplace("enabled", e.enabled);
  s.emplace("expanded", optional_bool(e.expanded));
  s.emplace("focusable", e.focusable);
  s.emplace("focused", e.focused);
  s.emplace("fullscreen", optional_bool(e.fullscreen));
  s.emplace("maximized", optional_bool(e.maximized));
  s.emplace("minimized", optional_bool(e.minimized));
  s.emplace("modal", e.modal);
  s.emplace("required", e.required);
  s.emplace("selected", e.selected);
  s.emplace("visible", e.visible);
  return sorted_object(std::move(s));
}

json::Value number_or_null(const std::optional<double>& d, bool redacted) {
  if (!d || redacted || !std::isfinite(*d)) return nullptr;
  return *d;
}

// The value of one admitted field name for the element and its summary.
json::Value field_value(std::string_view name, const ElementData& e, const ElementSummary& s) {
  if (name == "role") return quarl_core::role::to_string(s.role);
  if (name == "name") return or_null(s.name);
  if (name == "value") return or_null(s.value);
  if (name == "description") return or_null(s.description);
  if (name == "bounds") {
    if (!s.bounds) return nullptr;
    return sorted_object(Sorted{{"height", s.bounds->height},
                                {"width", s.bounds->width},
                                {"x", s.bounds->x},
                                {"y", s.bounds->y}});
  }
  if (name == "actions") {
    json::Array a;
    for (const std::string& action : s.actions) a.emplace_back(action);
    return a;
  }
  if (name == "states") return states_value(e);
  if (name == "platform_id") return or_null(s.platform_id);
  if (name == "pid") return or_null(s.pid);
  if (name == "numeric_value") return number_or_null(e.numeric_value, s.value_redacted);
  if (name == "min_value") return number_or_null(e.min_value, s.value_redacted);
  if (name == "max_value") return number_or_null(e.max_value, s.value_redacted);
  return nullptr;
}

}  // namespace

bool ImageInfo::valid() const {
  uiql_image::ImageDescriptor d;
  d.mime_type = mime_type;
  d.id = id;
  d.byte_length = byte_length;
  d.width = width;
  d.height = height;
  d.jpeg = quality.has_value();
  d.quality = quality.value_or(0);
  return d.valid();
}

json::Value image_info_value(const ImageInfo& info) {
  return json::Object{{"id", image_id_text(info.id)},
                      {"mime_type", info.mime_type},
                      {"width", info.width},
                      {"height", info.height},
                      {"byte_length", info.byte_length},
                      {"quality", or_null(info.quality)}};
}

namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

json::ReadResult read_uuid(const json::Value& v, std::array<std::uint8_t, 16>& out) {
  const json::String* s = v.if_string();
  if (s == nullptr) return std::unexpected(json::invalid_type(v, "a UUID text"));
  const std::string_view t(*s);
  if (t.size() != 36) return std::unexpected(json::invalid_value(v, "a UUID text"));
  std::size_t k = 0;
  for (std::size_t i = 0; i < t.size();) {
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (t[i] != '-') return std::unexpected(json::invalid_value(v, "a UUID text"));
      ++i;
      continue;
    }
    const int hi = hex_digit(t[i]);
    const int lo = hex_digit(t[i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(json::invalid_value(v, "a UUID text"));
    out[k++] = static_cast<std::uint8_t>(hi * 16 + lo);
    i += 2;
  }
  return {};
}

}  // namespace

std::expected<ImageInfo, json::Error> read_image_info(const json::Value& v) {
  static const json::RecordShape shape{.expecting = "an image descriptor",
                                       .unknown = json::UnknownKeys::skip};
  ImageInfo out;
  auto read = json::read_record(v, shape, [&](json::RecordReader& r) {
    r.required_with("id", [&](const json::Value& x) { return read_uuid(x, out.id); });
    r.required("mime_type", out.mime_type);
    r.required("width", out.width);
    r.required("height", out.height);
    r.required("byte_length", out.byte_length);
    r.optional("quality", out.quality);
  });
  if (!read) return std::unexpected(std::move(read.error()));
  return out;
}

std::string image_id_text(const std::array<std::uint8_t, 16>& id) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  text.reserve(36);
  for (std::size_t i = 0; i < id.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[id[i] >> 4]);
    text.push_back(kHex[id[i] & 0x0F]);
  }
  return text;
}

json::Value outcome_to_value(const Outcome& outcome) {
  switch (outcome.index()) {
    case 0:
      return json::Object{{"result", query_result_value(std::get<QueryResult>(outcome))}};
    case 1:
      return json::Object{{"result", image_result_value(std::get<ImageResult>(outcome))}};
    case 2:
      return json::Object{{"result", action_result_value(std::get<ActionResult>(outcome))}};
    default: {
      const QueryError& e = std::get<QueryError>(outcome);
      return json::Object{{"error", json::Object{{"code", e.code}, {"message", e.message}}}};
    }
  }
}

bool project_item(const Session& session, const std::string& ref,
                  const std::vector<std::string>& fields, json::Array& items, bool& complete,
                  std::optional<std::string>& limit_reason, std::uint64_t& byte_count) {
  const Reference* entry = session.reference(ref);
  if (entry == nullptr) return true;  // the engine projects only what it just registered
  const ElementData& e = entry->element;
  const ElementSummary s = summarize(e);

  Sorted item;
  item.emplace("ref", ref);
  item.emplace("parent_ref", or_null(entry->parent_ref));
  item.emplace("window_ref", or_null(entry->window_ref));
  item.emplace("value_redacted", s.value_redacted);
  item.emplace("text_truncated", s.text_truncated || entry->truncated);
  if (entry->shell_kind) item.emplace("shell_kind", *entry->shell_kind);
  for (const std::string& name : fields) item.insert_or_assign(name, field_value(name, e, s));

  json::Value value = sorted_object(std::move(item));
  auto text = json::write(value);
  // An item that cannot be written (a text that is not UTF-8) is left out as
  // an oversized one would be: the result must stay writable.
  const std::uint64_t total = text ? byte_count + text->size() + 1 : kItemBytesCeiling + 1;
  if (total > kItemBytesCeiling) {
    complete = false;
    if (!limit_reason) limit_reason = "byte_limit";
    return false;
  }
  byte_count = total;
  items.push_back(std::move(value));
  return true;
}

}  // namespace pelm_accessibility::uiql
