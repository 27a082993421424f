#include "pelm-accessibility/tests/support/fixture_provider.hpp"

#include <algorithm>

namespace pelm_accessibility::test_support {

using quarl_core::error::Error;
using quarl_core::role::Role;

ElementData element(Role role, std::string name) {
  ElementData e;
  e.role = role;
  e.name = std::move(name);
  e.enabled = true;
  e.visible = true;
  return e;
}

std::uint64_t FixtureProvider::add(std::uint64_t parent, ElementData record) {
  const std::uint64_t h = next_++;
  record.handle = h;
  nodes_[h] = Node{std::move(record), parent, {}};
  if (parent == 0) {
    apps_.push_back(h);
  } else {
    nodes_.at(parent).children.push_back(h);
  }
  return h;
}

ElementData& FixtureProvider::node(std::uint64_t handle) { return nodes_.at(handle).data; }

void FixtureProvider::remove(std::uint64_t handle) {
  auto it = nodes_.find(handle);
  if (it == nodes_.end()) return;
  for (std::uint64_t child : std::vector<std::uint64_t>(it->second.children)) remove(child);
  if (it->second.parent != 0) {
    auto& siblings = nodes_.at(it->second.parent).children;
    std::erase(siblings, handle);
  }
  std::erase(apps_, handle);
  nodes_.erase(handle);
}

void FixtureProvider::fail(std::string operation, Error error, std::uint64_t handle) {
  failures_.emplace_back(std::move(operation), std::make_pair(handle, std::move(error)));
}

void FixtureProvider::add_shell(quarl_core::shell::ShellSurfaceKind kind, std::uint64_t handle) {
  shells_.emplace_back(kind, handle);
}

std::optional<Error> FixtureProvider::planned(const std::string& op, std::uint64_t handle) {
  log.push_back(handle == 0 ? op : op + " " + std::to_string(handle));
  if (before_call) before_call(op, handle);
  for (const auto& f : failures_) {
    if (f.first == op && (f.second.first == 0 || f.second.first == handle)) return f.second.second;
  }
  return std::nullopt;
}

std::expected<FixtureProvider::Node*, Error> FixtureProvider::live(const std::string& op,
                                                                   std::uint64_t handle) {
  if (auto e = planned(op, handle)) return std::unexpected(*e);
  auto it = nodes_.find(handle);
  if (it == nodes_.end()) return std::unexpected(Error(quarl_core::error::ElementStale{"gone"}));
  return &it->second;
}

provider::Result<provider::Records> FixtureProvider::get_children(const ElementData* element) {
  if (element == nullptr) return list_apps();
  auto n = live("get_children", element->handle);
  if (!n) return std::unexpected(n.error());
  provider::Records out;
  for (std::uint64_t c : (*n)->children) out.push_back(nodes_.at(c).data);
  return out;
}

provider::Result<std::optional<ElementData>> FixtureProvider::get_parent(
    const ElementData& element) {
  auto n = live("get_parent", element.handle);
  if (!n) return std::unexpected(n.error());
  if ((*n)->parent == 0) return std::optional<ElementData>();
  return std::optional<ElementData>(nodes_.at((*n)->parent).data);
}

provider::Result<ElementData> FixtureProvider::refresh_element(const ElementData& element) {
  auto n = live("refresh", element.handle);
  if (!n) return std::unexpected(n.error());
  return (*n)->data;
}

void FixtureProvider::retain_handles(const std::vector<std::uint64_t>& handles) {
  retained.push_back(handles);
}

std::expected<provider::WindowCapture, provider::WindowCaptureError>
FixtureProvider::capture_window(const ElementData& element, bool desktop_crop) {
  log.push_back(std::string(desktop_crop ? "capture desktop " : "capture window ") +
                std::to_string(element.handle));
  if (before_call) before_call("capture", element.handle);
  if (capture_error) return std::unexpected(*capture_error);
  const auto b = element.bounds.value_or(quarl_core::element::Rect{0, 0, 2, 2});
  provider::WindowCapture c;
  c.width = 2;
  c.height = 2;
  c.pixels.assign(16, 0xFF);
  c.scale = 1;
  c.x = b.x;
  c.y = b.y;
  c.frame_width = b.width;
  c.frame_height = b.height;
  c.geometry_exact = true;
  return c;
}

provider::Result<provider::Records> FixtureProvider::list_apps() {
  if (auto e = planned("list_apps", 0)) return std::unexpected(*e);
  provider::Records out;
  for (std::uint64_t h : apps_) out.push_back(nodes_.at(h).data);
  return out;
}

provider::Result<ElementData> FixtureProvider::app_by_pid(std::uint32_t pid) {
  if (auto e = planned("app_by_pid", 0)) return std::unexpected(*e);
  for (std::uint64_t h : apps_) {
    if (nodes_.at(h).data.pid == pid) return nodes_.at(h).data;
  }
  return std::unexpected(Error(quarl_core::error::Platform{-1, "no such application"}));
}

provider::Result<ElementData> FixtureProvider::focused_app() {
  if (auto e = planned("focused_app", 0)) return std::unexpected(*e);
  for (std::uint64_t h : apps_) {
    if (nodes_.at(h).data.focused) return nodes_.at(h).data;
  }
  return std::unexpected(Error(quarl_core::error::Platform{-1, "no focused application"}));
}

provider::Result<std::vector<std::pair<quarl_core::shell::ShellSurfaceKind, ElementData>>>
FixtureProvider::list_shell_surfaces() {
  if (auto e = planned("shell", 0)) return std::unexpected(*e);
  std::vector<std::pair<quarl_core::shell::ShellSurfaceKind, ElementData>> out;
  for (const auto& s : shells_) {
    if (nodes_.contains(s.second)) out.emplace_back(s.first, nodes_.at(s.second).data);
  }
  return out;
}

provider::Status FixtureProvider::act(const std::string& op, const ElementData& e,
                                      std::string_view extra) {
  auto n = live(op, e.handle);
  if (!n) return std::unexpected(n.error());
  if (!extra.empty()) log.back() += " " + std::string(extra);
  return {};
}

provider::Status FixtureProvider::focus(const ElementData& e) {
  auto r = act("focus", e);
  if (r) {
    for (auto& [h, n] : nodes_) n.data.focused = (h == e.handle) || n.parent == 0;
  }
  return r;
}

provider::Status FixtureProvider::activate(const ElementData& e) {
  auto r = act("activate", e);
  if (r) {
    const std::uint64_t parent = nodes_.at(e.handle).parent;
    for (std::uint64_t sibling : parent == 0 ? apps_ : nodes_.at(parent).children) {
      nodes_.at(sibling).data.active = sibling == e.handle;
    }
  }
  return r;
}

provider::Status FixtureProvider::set_value(const ElementData& e, std::string_view v) {
  return act("set_value", e, v);
}

provider::Status FixtureProvider::type_text(const ElementData& e, std::string_view text) {
  return act("type_text", e, text);
}

namespace {

std::string key_name(quarl_core::input::Key k) {
  using quarl_core::input::KeyKind;
  switch (k.kind) {
    case KeyKind::Char:
      return std::string(1, static_cast<char>(k.character));
    case KeyKind::F:
      return "F" + std::to_string(k.function);
    case KeyKind::Shift:
      return "shift";
    case KeyKind::Control:
      return "control";
    case KeyKind::Alt:
      return "alt";
    case KeyKind::Meta:
      return "meta";
    case KeyKind::Enter:
      return "enter";
    default:
      return "key" + std::to_string(static_cast<int>(k.kind));
  }
}

}  // namespace

quarl_core::input::Result RecordingInput::record(std::string event) {
  events.push_back(std::move(event));
  if (fail_at != 0 && events.size() == fail_at) {
    return std::unexpected(Error(quarl_core::error::Platform{-1, "injected"}));
  }
  return {};
}

quarl_core::input::Result RecordingInput::key_down(quarl_core::input::Key key) {
  return record("down " + key_name(key));
}

quarl_core::input::Result RecordingInput::key_up(quarl_core::input::Key key) {
  return record("up " + key_name(key));
}

Desktop build_desktop(FixtureProvider& p) {
  Desktop d;
  ElementData files = element(Role::Application, "Files");
  files.pid = 100;
  files.focused = true;
  d.files = p.add(0, files);
  ElementData main = element(Role::Window, "Main");
  main.pid = 100;
  main.active = true;
  main.bounds = quarl_core::element::Rect{10, 20, 800, 600};
  main.minimized = false;
  d.main = p.add(d.files, main);
  ElementData toolbar = element(Role::Toolbar, "Tools");
  toolbar.pid = 100;
  d.toolbar = p.add(d.main, toolbar);
  ElementData open = element(Role::Button, "Open");
  open.pid = 100;
  open.actions = {"press"};
  d.open = p.add(d.toolbar, open);
  ElementData save = element(Role::Button, "Save");
  save.pid = 100;
  d.save = p.add(d.toolbar, save);
  ElementData field = element(Role::TextField, "Search");
  field.pid = 100;
  field.value = "query";
  field.editable = true;
  field.focusable = true;
  d.field = p.add(d.main, field);
  ElementData password = element(Role::TextField, "Password");
  password.pid = 100;
  password.value = "hunter2";
  password.description = "secret";
  password.numeric_value = 7;
  password.raw.emplace("ax_subrole", "AXSecureTextField");
  d.password = p.add(d.main, password);
  ElementData child_of_password = element(Role::StaticText, "inner");
  p.add(d.password, child_of_password);
  ElementData check = element(Role::CheckBox, "Remember");
  check.pid = 100;
  check.checked = quarl_core::element::CheckState::Mixed;
  d.check = p.add(d.main, check);
  ElementData other = element(Role::Window, "Other");
  other.pid = 100;
  d.other = p.add(d.files, other);
  ElementData mail = element(Role::Application, "Mail");
  mail.pid = 200;
  d.mail = p.add(0, mail);
  ElementData mail_window = element(Role::Window, "Inbox");
  mail_window.pid = 200;
  d.mail_window = p.add(d.mail, mail_window);
  d.menu_bar = p.add(d.files, element(Role::MenuBar, "Menu"));
  p.add_shell(quarl_core::shell::ShellSurfaceKind::MenuBar, d.menu_bar);
  return d;
}

}  // namespace pelm_accessibility::test_support
