#include "libraries/quarl/quarl-core/tests/support/memory_provider.hpp"

#include <algorithm>
#include <unordered_set>

namespace quarl_core::test_support {

using element::ElementData;
using provider::Records;
using provider::Result;
using provider::Status;

std::uint64_t MemoryProvider::add(std::uint64_t parent, ElementData record) {
  std::lock_guard lock(mutex_);
  const std::uint64_t handle = next_handle_++;
  record.handle = handle;
  nodes_[handle] = Node{std::move(record), parent, {}};
  if (parent == 0) {
    apps_.push_back(handle);
  } else {
    nodes_.at(parent).children.push_back(handle);
  }
  return handle;
}

ElementData MemoryProvider::record(std::uint64_t handle) const {
  std::lock_guard lock(mutex_);
  return nodes_.at(handle).data;
}

void MemoryProvider::fail_children(std::uint64_t handle, error::Error error) {
  std::lock_guard lock(mutex_);
  child_failures_.insert_or_assign(handle, std::move(error));
}

void MemoryProvider::fail_search(error::Error error) {
  std::lock_guard lock(mutex_);
  search_failure_ = std::move(error);
}

std::size_t MemoryProvider::size() const {
  std::lock_guard lock(mutex_);
  return nodes_.size();
}

std::vector<std::string> MemoryProvider::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::size_t MemoryProvider::children_calls() const {
  std::lock_guard lock(mutex_);
  return children_calls_;
}

std::expected<const MemoryProvider::Node*, error::Error> MemoryProvider::find_locked(
    const ElementData& e) const {
  const auto it = nodes_.find(e.handle);
  if (it == nodes_.end()) {
    return std::unexpected(error::Error(error::ElementStale{"handle " + std::to_string(e.handle)}));
  }
  return &it->second;
}

Result<Records> MemoryProvider::get_children(const ElementData* element) {
  if (!element) return list_apps();
  std::lock_guard lock(mutex_);
  ++children_calls_;
  if (const auto f = child_failures_.find(element->handle); f != child_failures_.end()) {
    return std::unexpected(f->second);
  }
  auto node = find_locked(*element);
  if (!node) return std::unexpected(std::move(node.error()));
  Records out;
  out.reserve((*node)->children.size());
  for (const std::uint64_t h : (*node)->children) out.push_back(nodes_.at(h).data);
  return out;
}

Result<std::optional<ElementData>> MemoryProvider::get_parent(const ElementData& element) {
  std::lock_guard lock(mutex_);
  auto node = find_locked(element);
  if (!node) return std::unexpected(std::move(node.error()));
  if ((*node)->parent == 0) return std::optional<ElementData>();
  return std::optional<ElementData>(nodes_.at((*node)->parent).data);
}

Result<ElementData> MemoryProvider::refresh_element(const ElementData& element) {
  std::lock_guard lock(mutex_);
  auto node = find_locked(element);
  if (!node) return std::unexpected(std::move(node.error()));
  return (*node)->data;
}

void MemoryProvider::retain_handles(const std::vector<std::uint64_t>& handles) {
  std::lock_guard lock(mutex_);
  const std::unordered_set<std::uint64_t> keep(handles.begin(), handles.end());
  std::erase_if(nodes_, [&](const auto& entry) { return !keep.contains(entry.first); });
  std::erase_if(apps_, [&](std::uint64_t h) { return !keep.contains(h); });
}

std::expected<provider::WindowCapture, provider::WindowCaptureError> MemoryProvider::capture_window(
    const ElementData& element, bool) {
  std::lock_guard lock(mutex_);
  auto node = find_locked(element);
  if (!node) return std::unexpected(provider::WindowCaptureError::StaleRef);
  if ((*node)->data.role != role::Role::Window) {
    return std::unexpected(provider::WindowCaptureError::WindowUnavailable);
  }
  const auto b = (*node)->data.bounds.value_or(element::Rect{0, 0, 1, 1});
  provider::WindowCapture cap;
  cap.width = b.width;
  cap.height = b.height;
  cap.pixels.assign(static_cast<std::size_t>(b.width) * b.height * 4, 0xFF);
  cap.scale = 1.0F;
  cap.x = b.x;
  cap.y = b.y;
  cap.frame_width = b.width;
  cap.frame_height = b.height;
  cap.geometry_exact = true;
  return cap;
}

Result<Records> MemoryProvider::list_apps() {
  std::lock_guard lock(mutex_);
  Records out;
  for (const std::uint64_t h : apps_) out.push_back(nodes_.at(h).data);
  return out;
}

Result<ElementData> MemoryProvider::app_by_pid(std::uint32_t pid) {
  std::lock_guard lock(mutex_);
  for (const std::uint64_t h : apps_) {
    if (nodes_.at(h).data.pid == pid) return nodes_.at(h).data;
  }
  return std::unexpected(
      error::Error(error::SelectorNotMatched{"application[pid=" + std::to_string(pid) + "]", {}}));
}

Result<ElementData> MemoryProvider::focused_app() {
  std::lock_guard lock(mutex_);
  for (const std::uint64_t h : apps_) {
    if (nodes_.at(h).data.focused) return nodes_.at(h).data;
  }
  if (!apps_.empty()) return nodes_.at(apps_.front()).data;
  return std::unexpected(error::Error(error::Platform{-1, "no application"}));
}

Result<std::vector<std::pair<shell::ShellSurfaceKind, ElementData>>>
MemoryProvider::list_shell_surfaces() {
  std::lock_guard lock(mutex_);
  std::vector<std::pair<shell::ShellSurfaceKind, ElementData>> out;
  for (const auto& [handle, node] : nodes_) {
    if (node.data.role == role::Role::MenuBar) {
      out.emplace_back(shell::ShellSurfaceKind::MenuBar, node.data);
    }
  }
  return out;
}

void MemoryProvider::walk_locked(const Node& from, std::uint32_t depth, std::uint32_t max_depth,
                                 const selector::SimpleSelector& first, Records& out) const {
  if (depth >= max_depth) return;
  for (const std::uint64_t h : from.children) {
    const Node& child = nodes_.at(h);
    if (selector::matches_simple(child.data, first)) out.push_back(child.data);
    walk_locked(child, depth + 1, max_depth, first, out);
  }
}

Result<Records> MemoryProvider::find_elements_group(const ElementData& root,
                                                    const selector::SelectorGroup& group,
                                                    std::optional<std::size_t> limit,
                                                    std::optional<std::uint32_t> max_depth) {
  const std::uint32_t depth = max_depth.value_or(50);
  Records all;
  for (const selector::Selector& sel : group.selectors) {
    if (sel.segments.empty()) continue;
    Records first;
    {
      std::lock_guard lock(mutex_);
      if (search_failure_) return std::unexpected(*search_failure_);
      auto node = find_locked(root);
      if (!node) return std::unexpected(std::move(node.error()));
      walk_locked(**node, 0, depth, sel.segments.front().simple, first);
    }
    const std::vector<selector::SelectorSegment> rest(sel.segments.begin() + 1, sel.segments.end());
    if (rest.empty()) {
      if (const auto nth = sel.segments.front().simple.nth) {
        Records picked;
        if (*nth >= 1 && first.size() >= *nth) picked.push_back(std::move(first[*nth - 1]));
        first = std::move(picked);
      }
      for (ElementData& r : first) all.push_back(std::move(r));
      continue;
    }
    auto found = find_elements_in(std::move(first), rest, depth, std::nullopt);
    if (!found) return std::unexpected(std::move(found.error()));
    for (ElementData& r : *found) all.push_back(std::move(r));
  }
  Records unique;
  std::unordered_set<std::uint64_t> seen;
  for (ElementData& r : all) {
    if (seen.insert(r.handle).second) unique.push_back(std::move(r));
  }
  if (limit && unique.size() > *limit) unique.resize(*limit);
  return unique;
}

Status MemoryProvider::act(std::string_view what, const ElementData& e, std::string_view extra) {
  std::lock_guard lock(mutex_);
  auto node = find_locked(e);
  if (!node) return std::unexpected(std::move(node.error()));
  std::string line = std::string(what) + " " + std::to_string(e.handle);
  if (!extra.empty()) line += " " + std::string(extra);
  calls_.push_back(std::move(line));
  return {};
}

Status MemoryProvider::set_value(const ElementData& e, std::string_view v) {
  return act("set_value", e, v);
}
Status MemoryProvider::set_numeric_value(const ElementData& e, double v) {
  return act("set_numeric_value", e, std::to_string(v));
}
Status MemoryProvider::type_text(const ElementData& e, std::string_view text) {
  return act("type_text", e, text);
}
Status MemoryProvider::set_text_selection(const ElementData& e, std::uint32_t start,
                                          std::uint32_t end) {
  return act("set_text_selection", e, std::to_string(start) + ".." + std::to_string(end));
}
Status MemoryProvider::perform_action(const ElementData& e, std::string_view action) {
  if (std::find(e.actions.begin(), e.actions.end(), action) == e.actions.end()) {
    return std::unexpected(error::Error(error::ActionNotSupported{std::string(action), e.role}));
  }
  return act("perform_action", e, action);
}
Status MemoryProvider::move_to(const ElementData& e, std::int32_t x, std::int32_t y) {
  return act("move_to", e, std::to_string(x) + "," + std::to_string(y));
}
Status MemoryProvider::resize_to(const ElementData& e, std::uint32_t w, std::uint32_t h) {
  return act("resize_to", e, std::to_string(w) + "x" + std::to_string(h));
}

Result<event::Subscription> MemoryProvider::subscribe(const ElementData&) {
  return std::unexpected(error::Error(error::Unsupported{"event subscriptions"}));
}

}  // namespace quarl_core::test_support
