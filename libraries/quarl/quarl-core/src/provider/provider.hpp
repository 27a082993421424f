// The interface through which the library's users reach a backend: reading
// and searching the accessibility tree, acting on elements and windows,
// capturing windows and subscribing to events.
//
// Backends are shared between threads through a reference-counted pointer;
// every implementation must be safe for concurrent calls. Records travel by
// value: each result is fresh and owned by the caller, and an element
// argument is read, never changed. A backend finds the native element
// through the record's handle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "libraries/quarl/quarl-core/src/element/element.hpp"
#include "libraries/quarl/quarl-core/src/error/error.hpp"
#include "libraries/quarl/quarl-core/src/event/event.hpp"
#include "libraries/quarl/quarl-core/src/provider/capture.hpp"
#include "libraries/quarl/quarl-core/src/selector/selector.hpp"
#include "libraries/quarl/quarl-core/src/shell/shell.hpp"
#include "pelm-base/src/expected.hpp"

namespace quarl_core::provider {

using element::ElementData;
template <class T>
using Result = std::expected<T, error::Error>;
using Status = std::expected<void, error::Error>;
using Records = std::vector<ElementData>;

class Provider {
 public:
  virtual ~Provider() = default;

  // The element's children in platform order; no element gives the running
  // applications, as list_apps does.
  virtual Result<Records> get_children(const ElementData* element) = 0;
  virtual Result<std::optional<ElementData>> get_parent(const ElementData& element) = 0;
  // A new reading of the same native element.
  virtual Result<ElementData> refresh_element(const ElementData& element) = 0;
  // Keeps only the listed handles alive and releases every other.
  virtual void retain_handles(const std::vector<std::uint64_t>& handles) = 0;
  // With desktop_crop the window's area of the display, else the window alone.
  virtual std::expected<WindowCapture, WindowCaptureError> capture_window(
      const ElementData& element, bool desktop_crop) = 0;
  virtual Result<Records> list_apps() = 0;
  // Has no meaning that anything relies on; answers false unless a backend
  // says otherwise.
  virtual bool reserved_query() { return false; }
  virtual Result<ElementData> app_by_pid(std::uint32_t pid) = 0;
  virtual Result<ElementData> focused_app() = 0;
  virtual Result<std::vector<std::pair<shell::ShellSurfaceKind, ElementData>>>
  list_shell_surfaces() = 0;

  // The group search with a group of that one selector.
  virtual Result<Records> find_elements(const ElementData& root, const selector::Selector& selector,
                                        std::optional<std::size_t> limit,
                                        std::optional<std::uint32_t> max_depth);
  // Elements below the root that match any selector of the group, at most
  // `limit` of them, no deeper than `max_depth` levels; an empty group gives
  // an empty list.
  virtual Result<Records> find_elements_group(const ElementData& root,
                                              const selector::SelectorGroup& group,
                                              std::optional<std::size_t> limit,
                                              std::optional<std::uint32_t> max_depth) = 0;
  // Continues a search whose first segment has been matched: applies
  // `segments` (those after the first) to the candidates step by step,
  // removing repeated handles after each step, then the last segment's nth
  // and the limit. The first failing call's error is returned unchanged.
  virtual Result<Records> find_elements_in(Records candidates,
                                           const std::vector<selector::SelectorSegment>& segments,
                                           std::uint32_t max_depth,
                                           std::optional<std::size_t> limit);

  virtual Status press(const ElementData& element) = 0;
  virtual Status focus(const ElementData& element) = 0;
  virtual Status blur(const ElementData& element) = 0;
  virtual Status toggle(const ElementData& element) = 0;
  virtual Status select(const ElementData& element) = 0;
  virtual Status expand(const ElementData& element) = 0;
  virtual Status collapse(const ElementData& element) = 0;
  virtual Status show_menu(const ElementData& element) = 0;
  virtual Status increment(const ElementData& element) = 0;
  virtual Status decrement(const ElementData& element) = 0;
  // Does nothing and succeeds, for any element.
  virtual Status scroll_into_view(const ElementData& element);
  virtual Status set_value(const ElementData& element, std::string_view value) = 0;
  virtual Status set_numeric_value(const ElementData& element, double value) = 0;
  // Inserts text at the element's insertion point.
  virtual Status type_text(const ElementData& element, std::string_view text) = 0;
  // Selects the characters from start up to end.
  virtual Status set_text_selection(const ElementData& element, std::uint32_t start,
                                    std::uint32_t end) = 0;
  virtual Status perform_action(const ElementData& element, std::string_view action) = 0;

  virtual Status activate(const ElementData& element) = 0;
  virtual Status minimize(const ElementData& element) = 0;
  virtual Status maximize(const ElementData& element) = 0;
  virtual Status restore(const ElementData& element) = 0;
  virtual Status close(const ElementData& element) = 0;
  virtual Status move_to(const ElementData& element, std::int32_t x, std::int32_t y) = 0;
  virtual Status resize_to(const ElementData& element, std::uint32_t width,
                           std::uint32_t height) = 0;

  // Starts delivering the accessibility events of the element's application.
  virtual Result<event::Subscription> subscribe(const ElementData& element) = 0;
};

}  // namespace quarl_core::provider
