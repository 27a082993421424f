// An in-memory accessibility tree behind the Provider interface, for tests
// and benchmarks: nodes are added by hand, searches walk the tree in
// pre-order, actions are recorded, and failures can be planted per node.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "libraries/quarl/quarl-core/src/provider/provider.hpp"

namespace quarl_core::test_support {

class MemoryProvider : public provider::Provider {
 public:
  // Adds a top-level application (parent 0) or a child of `parent`; the
  // record's handle is replaced by the new node's handle, which is returned.
  std::uint64_t add(std::uint64_t parent, element::ElementData record);
  // The stored record of a handle (throws std::out_of_range when unknown).
  element::ElementData record(std::uint64_t handle) const;
  // get_children on this handle fails with `error` from now on.
  void fail_children(std::uint64_t handle, error::Error error);
  // find_elements_group fails with `error` from now on.
  void fail_search(error::Error error);
  std::size_t size() const;
  // Calls made, "press 7", "set_value 7 text", in order.
  std::vector<std::string> calls() const;
  std::size_t children_calls() const;

  provider::Result<provider::Records> get_children(const element::ElementData* element) override;
  provider::Result<std::optional<element::ElementData>> get_parent(
      const element::ElementData& element) override;
  provider::Result<element::ElementData> refresh_element(
      const element::ElementData& element) override;
  void retain_handles(const std::vector<std::uint64_t>& handles) override;
  std::expected<provider::WindowCapture, provider::WindowCaptureError> capture_window(
      const element::ElementData& element, bool desktop_crop) override;
  provider::Result<provider::Records> list_apps() override;
  provider::Result<element::ElementData> app_by_pid(std::uint32_t pid) override;
  provider::Result<element::ElementData> focused_app() override;
  provider::Result<std::vector<std::pair<shell::ShellSurfaceKind, element::ElementData>>>
  list_shell_surfaces() override;
  provider::Result<provider::Records> find_elements_group(
      const element::ElementData& root, const selector::SelectorGroup& group,
      std::optional<std::size_t> limit, std::optional<std::uint32_t> max_depth) override;

  provider::Status press(const element::ElementData& e) override { return act("press", e); }
  provider::Status focus(const element::ElementData& e) override { return act("focus", e); }
  provider::Status blur(const element::ElementData& e) override { return act("blur", e); }
  provider::Status toggle(const element::ElementData& e) override { return act("toggle", e); }
  provider::Status select(const element::ElementData& e) override { return act("select", e); }
  provider::Status expand(const element::ElementData& e) override { return act("expand", e); }
  provider::Status collapse(const element::ElementData& e) override { return act("collapse", e); }
  provider::Status show_menu(const element::ElementData& e) override { return act("show_menu", e); }
  provider::Status increment(const element::ElementData& e) override { return act("increment", e); }
  provider::Status decrement(const element::ElementData& e) override { return act("decrement", e); }
  provider::Status set_value(const element::ElementData& e, std::string_view v) override;
  provider::Status set_numeric_value(const element::ElementData& e, double v) override;
  provider::Status type_text(const element::ElementData& e, std::string_view text) override;
  provider::Status set_text_selection(const element::ElementData& e, std::uint32_t start,
                                      std::uint32_t end) override;
  provider::Status perform_action(const element::ElementData& e, std::string_view action) override;
  provider::Status activate(const element::ElementData& e) override { return act("activate", e); }
  provider::Status minimize(const element::ElementData& e) override { return act("minimize", e); }
  provider::Status maximize(const element::ElementData& e) override { return act("maximize", e); }
  provider::Status restore(const element::ElementData& e) override { return act("restore", e); }
  provider::Status close(const element::ElementData& e) override { return act("close", e); }
  provider::Status move_to(const element::ElementData& e, std::int32_t x, std::int32_t y) override;
  provider::Status resize_to(const element::ElementData& e, std::uint32_t w,
                             std::uint32_t h) override;
  provider::Result<event::Subscription> subscribe(const element::ElementData& e) override;

 private:
  struct Node {
    element::ElementData data;
    std::uint64_t parent = 0;
    std::vector<std::uint64_t> children;
  };

  // The node of a live handle, or ElementStale.
  std::expected<const Node*, error::Error> find_locked(const element::ElementData& e) const;
  provider::Status act(std::string_view what, const element::ElementData& e,
                       std::string_view extra = {});
  void walk_locked(const Node& from, std::uint32_t depth, std::uint32_t max_depth,
                   const selector::SimpleSelector& first, provider::Records& out) const;

  mutable std::mutex mutex_;
  std::map<std::uint64_t, Node> nodes_;
  std::vector<std::uint64_t> apps_;
  std::map<std::uint64_t, error::Error> child_failures_;
  std::optional<error::Error> search_failure_;
  std::vector<std::string> calls_;
  std::size_t children_calls_ = 0;
  std::uint64_t next_handle_ = 1;
};

}  // namespace quarl_core::test_support
