#include "pelm-accessibility/src/snapshot/node.hpp"

#include <utility>

#include "pelm-base/src/json/write.hpp"
#include "pelm-base/src/text/utf8.hpp"

namespace pelm_accessibility {

namespace json = pelm_base::json;
namespace text = pelm_base::text;
using quarl_core::element::CheckState;
using quarl_core::element::ElementData;

namespace {

constexpr std::string_view kSecureTextField = "AXSecureTextField";

// Texts from a provider are meant to be UTF-8; a stray ill-formed byte is
// replaced rather than carried into the JSON output, which would refuse it.
std::string well_formed(std::string&& s) {
  if (text::is_valid_utf8(s)) return std::move(s);
  return text::to_utf8_lossy(s);
}

// Cuts `text` to `limit` bytes at a character boundary; sets `cut` when it
// was longer.
std::optional<std::string> cut_text(std::optional<std::string>&& in, std::size_t limit, bool& cut) {
  if (!in) return std::nullopt;
  std::string s = well_formed(std::move(*in));
  if (s.size() > limit) {
    s.resize(text::utf8_cut(s, limit).size());
    cut = true;
  }
  return s;
}

std::string cut_chars(std::string&& in, std::size_t chars) {
  std::string s = well_formed(std::move(in));
  s.resize(pelm_base::text::utf8_first_chars(s, chars).size());
  return s;
}

bool raw_is_text(const ElementData& element, std::string_view key, std::string_view wanted) {
  const auto it = element.raw.find(key);
  return it != element.raw.end() && it->second.is_string() && it->second.as_string() == wanted;
}

void append_text(std::string& out, std::string_view s) {
  // Node texts are well formed (see well_formed), so this cannot fail.
  (void)json::append_string(s, out);
}

void append_opt_text(std::string& out, const std::optional<std::string>& s) {
  if (s) {
    append_text(out, *s);
  } else {
    out += "null";
  }
}

void append_bool(std::string& out, bool b) { out += b ? "true" : "false"; }

void append_opt_bool(std::string& out, const std::optional<bool>& b) {
  if (b) {
    append_bool(out, *b);
  } else {
    out += "null";
  }
}

void key(std::string& out, std::string_view name) {
  out += '"';
  out += name;
  out += "\":";
}

json::Value opt_text(const std::optional<std::string>& s) {
  return s ? json::Value(*s) : json::Value();
}

json::Value opt_bool(const std::optional<bool>& b) { return b ? json::Value(*b) : json::Value(); }

}  // namespace

std::string_view check_state_name(CheckState state) {
  switch (state) {
    case CheckState::Off:
      return "Off";
    case CheckState::On:
      return "On";
    case CheckState::Mixed:
      return "Mixed";
  }
  return "Off";
}

bool is_password_element(const ElementData& element) {
  if (raw_is_text(element, "ax_role", kSecureTextField)) return true;
  if (raw_is_text(element, "ax_subrole", kSecureTextField)) return true;
  const auto it = element.raw.find("is_password");
  if (it == element.raw.end()) return false;
  const bool* b = it->second.if_bool();
  return b != nullptr && *b;
}

Node Node::from_element(ElementData element, std::uint64_t index,
                        std::optional<std::string> parent_id, std::uint64_t depth) {
  Node node;
  node.value_redacted = is_password_element(element);
  bool cut = false;
  node.name = cut_text(std::move(element.name), kNameLimit, cut);
  if (!node.value_redacted) {
    node.value = cut_text(std::move(element.value), kValueLimit, cut);
    node.description = cut_text(std::move(element.description), kDescriptionLimit, cut);
  }
  node.platform_id = cut_text(std::move(element.stable_id), kPlatformIdLimit, cut);
  node.text_truncated = cut;

  const std::size_t actions = std::min(element.actions.size(), kActionLimit);
  node.actions.reserve(actions);
  for (std::size_t i = 0; i < actions; ++i) {
    node.actions.push_back(cut_chars(std::move(element.actions[i]), kActionCharLimit));
  }

  node.id = "n" + std::to_string(index);
  node.parent_id = std::move(parent_id);
  node.depth = depth;
  node.role = std::string(quarl_core::role::to_string(element.role));
  node.bounds = element.bounds;
  node.pid = element.pid;
  node.states = NodeStates{
      element.enabled,   element.visible,    element.focused, element.active,   element.minimized,
      element.maximized, element.fullscreen, element.checked, element.selected, element.expanded,
      element.editable,  element.focusable,  element.modal,   element.required, element.busy};
  return node;
}

void Node::append_json(std::string& out) const {
  out += "{\"id\":";
  append_text(out, id);
  out += ',';
  key(out, "parent_id");
  append_opt_text(out, parent_id);
  out += ',';
  key(out, "depth");
  out += std::to_string(depth);
  out += ',';
  key(out, "role");
  append_text(out, role);
  out += ',';
  key(out, "name");
  append_opt_text(out, name);
  out += ',';
  key(out, "value");
  append_opt_text(out, value);
  out += ',';
  key(out, "description");
  append_opt_text(out, description);
  out += ',';
  key(out, "bounds");
  if (bounds) {
    out += "{\"x\":" + std::to_string(bounds->x) + ",\"y\":" + std::to_string(bounds->y) +
           ",\"width\":" + std::to_string(bounds->width) +
           ",\"height\":" + std::to_string(bounds->height) + "}";
  } else {
    out += "null";
  }
  out += ',';
  key(out, "actions");
  out += '[';
  for (std::size_t i = 0; i < actions.size(); ++i) {
    if (i > 0) out += ',';
    append_text(out, actions[i]);
  }
  out += "],";
  key(out, "states");
  out += '{';
  key(out, "enabled");
  append_bool(out, states.enabled);
  out += ',';
  key(out, "visible");
  append_bool(out, states.visible);
  out += ',';
  key(out, "focused");
  append_bool(out, states.focused);
  out += ',';
  key(out, "active");
  append_bool(out, states.active);
  out += ',';
  key(out, "minimized");
  append_opt_bool(out, states.minimized);
  out += ',';
  key(out, "maximized");
  append_opt_bool(out, states.maximized);
  out += ',';
  key(out, "fullscreen");
  append_opt_bool(out, states.fullscreen);
  out += ',';
  key(out, "checked");
  if (states.checked) {
    out += '"';
    out += check_state_name(*states.checked);
    out += '"';
  } else {
    out += "null";
  }
  out += ',';
  key(out, "selected");
  append_bool(out, states.selected);
  out += ',';
  key(out, "expanded");
  append_opt_bool(out, states.expanded);
  out += ',';
  key(out, "editable");
  append_bool(out, states.editable);
  out += ',';
  key(out, "focusable");
  append_bool(out, states.focusable);
  out += ',';
  key(out, "modal");
  append_bool(out, states.modal);
  out += ',';
  key(out, "required");
  append_bool(out, states.required);
  out += ',';
  key(out, "busy");
  append_bool(out, states.busy);
  out += "},";
  key(out, "platform_id");
  append_opt_text(out, platform_id);
  out += ',';
  key(out, "pid");
  out += pid ? std::to_string(*pid) : std::string("null");
  out += ',';
  key(out, "value_redacted");
  append_bool(out, value_redacted);
  out += ',';
  key(out, "text_truncated");
  append_bool(out, text_truncated);
  out += ',';
  key(out, "children_status");
  append_text(out, children_status);
  out += '}';
}

json::Value Node::to_json() const {
  json::Object o;
  o.reserve(15);
  o.push_back("id", id);
  o.push_back("parent_id", opt_text(parent_id));
  o.push_back("depth", depth);
  o.push_back("role", role);
  o.push_back("name", opt_text(name));
  o.push_back("value", opt_text(value));
  o.push_back("description", opt_text(description));
  if (bounds) {
    o.push_back("bounds", json::Object{{"x", bounds->x},
                                       {"y", bounds->y},
                                       {"width", bounds->width},
                                       {"height", bounds->height}});
  } else {
    o.push_back("bounds", nullptr);
  }
  json::Array acts;
  acts.reserve(actions.size());
  for (const auto& a : actions) acts.emplace_back(a);
  o.push_back("actions", std::move(acts));
  json::Value checked =
      states.checked ? json::Value(check_state_name(*states.checked)) : json::Value();
  o.push_back("states", json::Object{{"enabled", states.enabled},
                                     {"visible", states.visible},
                                     {"focused", states.focused},
                                     {"active", states.active},
                                     {"minimized", opt_bool(states.minimized)},
                                     {"maximized", opt_bool(states.maximized)},
                                     {"fullscreen", opt_bool(states.fullscreen)},
                                     {"checked", std::move(checked)},
                                     {"selected", states.selected},
                                     {"expanded", opt_bool(states.expanded)},
                                     {"editable", states.editable},
                                     {"focusable", states.focusable},
                                     {"modal", states.modal},
                                     {"required", states.required},
                                     {"busy", states.busy}});
  o.push_back("platform_id", opt_text(platform_id));
  o.push_back("pid", pid ? json::Value(*pid) : json::Value());
  o.push_back("value_redacted", value_redacted);
  o.push_back("text_truncated", text_truncated);
  o.push_back("children_status", children_status);
  return o;
}

}  // namespace pelm_accessibility
