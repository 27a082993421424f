// A scriptable accessibility tree for the engine's tests: nodes are added by
// hand and can be changed, removed or made to fail between calls; every call
// is recorded; retention is recorded, not acted on.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "libraries/quarl/quarl-core/src/input/input.hpp"
#include "libraries/quarl/quarl-core/tests/support/memory_provider.hpp"

namespace pelm_accessibility::test_support {

using quarl_core::element::ElementData;
namespace provider = quarl_core::provider;

class FixtureProvider : public quarl_core::test_support::MemoryProvider {
 public:
  // Adds an application (parent 0) or a child; returns the new handle.
  std::uint64_t add(std::uint64_t parent, ElementData record);
  // The live record of a node, to change between calls.
  ElementData& node(std::uint64_t handle);
  // The node is gone: every call on it fails as stale.
  void remove(std::uint64_t handle);
  // The next calls of `operation` ("get_children", "get_parent", "refresh",
  // "focused_app", "list_apps", "shell", "app_by_pid", "press", "focus",
  // "activate", "set_value", "type_text") fail with `error`; with a handle,
  // only calls on that node.
  void fail(std::string operation, quarl_core::error::Error error, std::uint64_t handle = 0);
  // Shell surfaces in the order given.
  void add_shell(quarl_core::shell::ShellSurfaceKind kind, std::uint64_t handle);
  // Runs before every call with the call's name and node (0 for none).
  std::function<void(const std::string&, std::uint64_t)> before_call;
  // What capture_window answers; the default is a 2x2 image of the frame.
  std::optional<provider::WindowCaptureError> capture_error;

  std::vector<std::string> log;
  std::vector<std::vector<std::uint64_t>> retained;

  provider::Result<provider::Records> get_children(const ElementData* element) override;
  provider::Result<std::optional<ElementData>> get_parent(const ElementData& element) override;
  provider::Result<ElementData> refresh_element(const ElementData& element) override;
  void retain_handles(const std::vector<std::uint64_t>& handles) override;
  std::expected<provider::WindowCapture, provider::WindowCaptureError> capture_window(
      const ElementData& element, bool desktop_crop) override;
  provider::Result<provider::Records> list_apps() override;
  provider::Result<ElementData> app_by_pid(std::uint32_t pid) override;
  provider::Result<ElementData> focused_app() override;
  provider::Result<std::vector<std::pair<quarl_core::shell::ShellSurfaceKind, ElementData>>>
  list_shell_surfaces() override;
  provider::Status press(const ElementData& e) override { return act("press", e); }
  provider::Status focus(const ElementData& e) override;
  provider::Status activate(const ElementData& e) override;
  provider::Status set_value(const ElementData& e, std::string_view v) override;
  provider::Status type_text(const ElementData& e, std::string_view text) override;

 private:
  struct Node {
    ElementData data;
    std::uint64_t parent = 0;
    std::vector<std::uint64_t> children;
  };
  std::optional<quarl_core::error::Error> planned(const std::string& op, std::uint64_t handle);
  std::expected<Node*, quarl_core::error::Error> live(const std::string& op, std::uint64_t handle);
  provider::Status act(const std::string& op, const ElementData& e, std::string_view extra = {});

  std::map<std::uint64_t, Node> nodes_;
  std::vector<std::uint64_t> apps_;
  std::vector<std::pair<quarl_core::shell::ShellSurfaceKind, std::uint64_t>> shells_;
  std::vector<std::pair<std::string, std::pair<std::uint64_t, quarl_core::error::Error>>> failures_;
  std::uint64_t next_ = 1;
};

// Key events as "down shift", "up a", ...; `fail_at` makes the n-th call
// (1-based, downs and ups counted together) fail.
class RecordingInput : public quarl_core::input::InputProvider {
 public:
  std::vector<std::string> events;
  std::size_t fail_at = 0;

  quarl_core::input::Result key_down(quarl_core::input::Key key) override;
  quarl_core::input::Result key_up(quarl_core::input::Key key) override;
  quarl_core::input::Result pointer_move(std::int32_t, std::int32_t) override { return {}; }
  quarl_core::input::Result pointer_down(quarl_core::input::MouseButton) override { return {}; }
  quarl_core::input::Result pointer_up(quarl_core::input::MouseButton) override { return {}; }
  quarl_core::input::Result pointer_click(std::int32_t, std::int32_t,
                                          quarl_core::input::MouseButton, std::uint32_t) override {
    return {};
  }
  quarl_core::input::Result pointer_scroll(std::int32_t, std::int32_t, std::int32_t,
                                           std::int32_t) override {
    return {};
  }
  quarl_core::input::Result type_text(std::string_view) override { return {}; }
  quarl_core::input::Result pointer_drag(std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                                         quarl_core::input::MouseButton,
                                         std::chrono::nanoseconds) override {
    return {};
  }

 private:
  quarl_core::input::Result record(std::string event);
};

// A small desktop: application "Files" (pid 100, focused) with an active
// window "Main" holding a toolbar of two buttons, a text field, a password
// field and a check box, and a second, inactive window "Other"; application
// "Mail" (pid 200) with one window; a menu bar shell surface.
struct Desktop {
  std::uint64_t files = 0, main = 0, toolbar = 0, open = 0, save = 0, field = 0, password = 0,
                check = 0, other = 0, mail = 0, mail_window = 0, menu_bar = 0;
};
Desktop build_desktop(FixtureProvider& p);

ElementData element(quarl_core::role::Role role, std::string name);

}  // namespace pelm_accessibility::test_support
