// The macOS backend of the accessibility library. Its only state is the
// handle table: every record it hands out carries a handle that maps to the
// native element, and every operation resolves the handle first. An element
// read again while the table holds it gets its handle back.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "libraries/quarl/quarl-core/src/provider/provider.hpp"
#include "libraries/quarl/quarl-macos/src/ax/native.hpp"

namespace quarl_macos::ax {

using quarl_core::element::ElementData;
using quarl_core::provider::Records;
using quarl_core::provider::Result;
using quarl_core::provider::Status;

// A window owner of the window list: its process and name.
struct WindowOwner {
  std::int32_t pid = 0;
  std::string name;
  bool operator==(const WindowOwner&) const = default;
};

class MacOSProvider final : public quarl_core::provider::Provider {
 public:
  // Fails with PermissionDenied when the process is not trusted for
  // accessibility, or when the window list shows no ordinary window (Screen
  // Recording not granted). Never prompts.
  static Result<std::shared_ptr<MacOSProvider>> create();
  ~MacOSProvider() override;

  MacOSProvider(const MacOSProvider&) = delete;
  MacOSProvider& operator=(const MacOSProvider&) = delete;

  // Navigation.
  Result<Records> get_children(const ElementData* element) override;
  Result<std::optional<ElementData>> get_parent(const ElementData& element) override;
  Result<ElementData> refresh_element(const ElementData& element) override;
  void retain_handles(const std::vector<std::uint64_t>& handles) override;
  Result<Records> list_apps() override;
  Result<ElementData> app_by_pid(std::uint32_t pid) override;
  Result<ElementData> focused_app() override;

  // Search.
  Result<Records> find_elements_group(const ElementData& root,
                                      const quarl_core::selector::SelectorGroup& group,
                                      std::optional<std::size_t> limit,
                                      std::optional<std::uint32_t> max_depth) override;

  // Not built on this platform yet: each answers Unsupported.
  std::expected<quarl_core::provider::WindowCapture, quarl_core::provider::WindowCaptureError>
  capture_window(const ElementData& element, bool desktop_crop) override;
  Result<std::vector<std::pair<quarl_core::shell::ShellSurfaceKind, ElementData>>>
  list_shell_surfaces() override;
  Status press(const ElementData& element) override;
  Status focus(const ElementData& element) override;
  Status blur(const ElementData& element) override;
  Status toggle(const ElementData& element) override;
  Status select(const ElementData& element) override;
  Status expand(const ElementData& element) override;
  Status collapse(const ElementData& element) override;
  Status show_menu(const ElementData& element) override;
  Status increment(const ElementData& element) override;
  Status decrement(const ElementData& element) override;
  Status set_value(const ElementData& element, std::string_view value) override;
  Status set_numeric_value(const ElementData& element, double value) override;
  Status type_text(const ElementData& element, std::string_view text) override;
  Status set_text_selection(const ElementData& element, std::uint32_t start,
                            std::uint32_t end) override;
  Status perform_action(const ElementData& element, std::string_view action) override;
  Status activate(const ElementData& element) override;
  Status minimize(const ElementData& element) override;
  Status maximize(const ElementData& element) override;
  Status restore(const ElementData& element) override;
  Status close(const ElementData& element) override;
  Status move_to(const ElementData& element, std::int32_t x, std::int32_t y) override;
  Status resize_to(const ElementData& element, std::uint32_t width, std::uint32_t height) override;
  Result<quarl_core::event::Subscription> subscribe(const ElementData& element) override;

  // The native element of a handle with a reference of its own, or
  // ElementStale "handle:{}".
  Result<Ref> resolve_handle(std::uint64_t handle) const;
  // Reads the element's record under its handle: the one it has in the
  // table when an equal element is there, else a fresh one.
  Result<ElementData> register_element(NativeRef element, std::optional<std::uint32_t> pid);
  // Registers and reads children in parallel, in their order; the first
  // failure is the result.
  Result<Records> read_children_parallel(const std::vector<Ref>& children,
                                         const ElementData& parent);
  std::size_t handle_count() const;

 private:
  MacOSProvider() = default;

  mutable std::mutex mutex_;
  std::unordered_map<std::uint64_t, NativeRef> handles_;  // one reference each
  // The handles by the hash of their element.
  std::unordered_multimap<std::size_t, std::uint64_t> by_identity_;
};

// The major version of the operating system, probed once per process; 0
// when the probe failed.
std::uint32_t macos_major_version();
// The version probe's reading of the tool's output: "15.4.1" gives 15.
std::uint32_t parse_major_version(std::string_view output);

// The window owners of the window list: each pid once, at its first window,
// with a non-empty owner name.
std::vector<WindowOwner> window_owners();
// An application's windows; no value or unsupported gives none.
Result<std::vector<Ref>> copy_windows(NativeRef element);
// The array attribute's non-null entries; anything unreadable gives none.
std::vector<Ref> copy_element_list(NativeRef element, std::string_view attribute);
// Children that navigation and search leave out: an application's menu bar,
// a window's title-bar buttons and the text that repeats its title.
bool is_pruned_child(quarl_core::role::Role parent_role, const std::optional<std::string>& title,
                     std::string_view child_role, const std::optional<std::string>& child_subrole,
                     NativeRef child);

}  // namespace quarl_macos::ax
