// Navigation: children, parents, applications, fresh readings and the
// handle table's trimming.
#include <atomic>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "libraries/quarl/quarl-macos/src/ax/pool.hpp"
#include "libraries/quarl/quarl-macos/src/ax/provider.hpp"
#include "libraries/quarl/quarl-macos/src/ax/read.hpp"

namespace quarl_macos::ax {

namespace error = quarl_core::error;
using quarl_core::role::Role;

std::vector<WindowOwner> window_owners() {
  std::vector<WindowOwner> owners;
  Ref list = Ref::adopt(safe_cg_window_list_copy(0, 0));
  if (!list) return owners;
  Ref pid_key = make_string("kCGWindowOwnerPID");
  Ref name_key = make_string("kCGWindowOwnerName");
  std::unordered_set<std::int32_t> seen;
  const sys::Index count = safe_cf_array_get_count(list.get());
  for (sys::Index i = 0; i < count; ++i) {
    NativeRef entry = safe_cf_array_get_value(list.get(), i);
    NativeRef pid_value = safe_cf_dict_get_value(entry, pid_key.get());
    std::int32_t pid = 0;
    if (is_number(pid_value) && !safe_cf_number_get_value(pid_value, sys::kNumberSInt32, &pid))
      pid = 0;
    if (pid <= 0 || !seen.insert(pid).second) continue;
    NativeRef name = safe_cf_dict_get_value(entry, name_key.get());
    if (!is_string(name)) continue;
    std::string text = text_of(name);
    if (!text.empty()) owners.push_back({pid, std::move(text)});
  }
  return owners;
}

Result<std::vector<Ref>> copy_windows(NativeRef element) {
  Copied windows = copy_attribute(element, "AXWindows");
  if (windows.code == kNoValue || windows.code == kAttributeUnsupported ||
      (windows.code == kSuccess && !windows.value))
    return std::vector<Ref>();
  if (windows.code != kSuccess) {
    return std::unexpected(error::Platform{
        windows.code,
        fmt::format("AXUIElementCopyAttributeValue(AXWindows) failed (AXError {})", windows.code)});
  }
  if (!is_array(windows.value.get())) {
    return std::unexpected(error::Platform{
        -1, "AXWindows returned a non-array value; the provider answered malformed, not empty"});
  }
  return array_items(windows.value.get());
}

std::vector<Ref> copy_element_list(NativeRef element, std::string_view attribute) {
  Copied list = copy_attribute(element, attribute);
  if (list.code != kSuccess || !is_array(list.value.get())) return {};
  return array_items(list.value.get());
}

bool is_pruned_child(Role parent_role, const std::optional<std::string>& title,
                     std::string_view child_role, const std::optional<std::string>& child_subrole,
                     NativeRef child) {
  if (parent_role == Role::Application) return child_role == "AXMenuBar";
  if (parent_role != Role::Window) return false;
  if (child_subrole &&
      (*child_subrole == "AXZoomButton" || *child_subrole == "AXCloseButton" ||
       *child_subrole == "AXMinimizeButton" || *child_subrole == "AXFullScreenButton"))
    return true;
  if (child_role != "AXStaticText") return false;
  if (child_subrole && !child_subrole->empty() && *child_subrole != "AXUnknown") return false;
  if (!title) return false;
  // Only a string value counts here, not a number written as text.
  Copied value = copy_attribute(child, "AXValue");
  if (value.code != kSuccess || !is_string(value.value.get())) return false;
  return text_of(value.value.get()) == *title;
}

namespace {

// The children of `parent` that navigation shows.
std::vector<Ref> unpruned(std::vector<Ref> children, const ElementData& parent) {
  std::vector<Ref> kept;
  kept.reserve(children.size());
  for (Ref& child : children) {
    const std::string role = read_string(child.get(), "AXRole").value_or(std::string());
    const std::optional<std::string> subrole = read_string(child.get(), "AXSubrole");
    if (!is_pruned_child(parent.role, parent.name, role, subrole, child.get()))
      kept.push_back(std::move(child));
  }
  return kept;
}

// Replaces the record's name by the owner name of its pid's first window.
void apply_owner_name(ElementData& record, std::int32_t pid) {
  for (WindowOwner& owner : window_owners()) {
    if (owner.pid == pid) {
      record.name = std::move(owner.name);
      return;
    }
  }
}

}  // namespace

Result<Records> MacOSProvider::read_children_parallel(const std::vector<Ref>& children,
                                                      const ElementData& parent) {
  std::vector<std::optional<ElementData>> slots(children.size());
  std::mutex error_mutex;
  std::optional<error::Error> first_error;  // guarded by error_mutex
  std::atomic<bool> stop{false};
  parallel_for(children.size(), [&](std::size_t i) {
    if (stop.load(std::memory_order_relaxed)) return;
    auto record = register_element(children[i].get(), parent.pid);
    if (!record) {
      // A plain lock: a try-lock may fail without another holder and lose
      // the only error. It is held for one assignment.
      std::lock_guard lock(error_mutex);
      if (!first_error) first_error = std::move(record.error());
      stop.store(true, std::memory_order_relaxed);
      return;
    }
    if (stop.load(std::memory_order_relaxed)) return;
    slots[i] = std::move(*record);
  });
  if (first_error) return std::unexpected(std::move(*first_error));
  Records records;
  records.reserve(slots.size());
  for (auto& slot : slots) records.push_back(std::move(*slot));
  return records;
}

Result<Records> MacOSProvider::get_children(const ElementData* element) {
  if (!element) return list_apps();
  auto resolved = resolve_handle(element->handle);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  std::vector<Ref> children;
  if (element->role == Role::Application) {
    auto windows = copy_windows(resolved->get());
    if (!windows) return std::unexpected(std::move(windows.error()));
    children = std::move(*windows);
  } else {
    children = copy_element_list(resolved->get(), "AXChildren");
  }
  return read_children_parallel(unpruned(std::move(children), *element), *element);
}

Result<std::optional<ElementData>> MacOSProvider::get_parent(const ElementData& element) {
  auto resolved = resolve_handle(element.handle);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  Copied parent = copy_attribute(resolved->get(), "AXParent");
  if (parent.code != kSuccess || !parent.value) return std::optional<ElementData>();
  auto record = register_element(parent.value.get(), element.pid);
  if (!record) return std::unexpected(std::move(record.error()));
  return std::optional<ElementData>(std::move(*record));
}

Result<ElementData> MacOSProvider::app_by_pid(std::uint32_t pid) {
  const auto signed_pid = static_cast<std::int32_t>(pid);
  auto not_matched = [&](std::string observed) {
    quarl_core::error::Diagnosis diagnosis;
    diagnosis.last_observed = std::move(observed);
    return error::Error(error::SelectorNotMatched{fmt::format("application[pid={}]", pid), nullptr})
        .diagnose(std::move(diagnosis));
  };
  Ref app = Ref::adopt(safe_ax_create_application(signed_pid));
  if (!app) return std::unexpected(not_matched("AXUIElementCreateApplication returned NULL"));
  {
    Copied probe = copy_attribute(app.get(), "AXRole");
    switch (probe.code) {
      case kSuccess:
        break;
      case kNoValue:
      case kNotImplemented:
      case kCannotComplete:
      case kInvalidElement:
        return std::unexpected(not_matched(fmt::format(
            "AX attach probe returned AXError {}: process not yet AX-reachable, exited, or has no "
            "accessibility bridge",
            probe.code)));
      default:
        return std::unexpected(error::Platform{
            probe.code,
            fmt::format("AXUIElementCopyAttributeValue(AXRole) failed while attaching to pid {}",
                        pid)});
    }
  }
  auto record = register_element(app.get(), pid);
  if (!record) return record;
  apply_owner_name(*record, signed_pid);
  return record;
}

Result<ElementData> MacOSProvider::focused_app() {
  Ref system = Ref::adopt(safe_ax_create_system_wide());
  if (!system)
    return std::unexpected(error::Platform{-1, "AXUIElementCreateSystemWide returned NULL"});
  Copied app = copy_attribute(system.get(), "AXFocusedApplication");
  if (app.code != kSuccess || !app.value)
    return std::unexpected(error::SelectorNotMatched{"focused application", nullptr});
  std::int32_t pid = 0;
  const bool counts = safe_ax_get_pid(app.value.get(), &pid) == kSuccess && pid > 0;
  auto record = register_element(
      app.value.get(),
      counts ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(pid)) : std::nullopt);
  if (!record) return record;
  if (counts) apply_owner_name(*record, pid);
  return record;
}

Result<Records> MacOSProvider::list_apps() {
  Records records;
  for (WindowOwner& owner : window_owners()) {
    Ref app = Ref::adopt(safe_ax_create_application(owner.pid));
    if (!app) continue;
    auto record = register_element(app.get(), static_cast<std::uint32_t>(owner.pid));
    if (!record) return std::unexpected(std::move(record.error()));
    record->name = std::move(owner.name);
    if (record->role == Role::Unknown) continue;
    record->role = Role::Application;
    records.push_back(std::move(*record));
  }
  return records;
}

Result<ElementData> MacOSProvider::refresh_element(const ElementData& element) {
  auto resolved = resolve_handle(element.handle);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  const AxError code = copy_attribute(resolved->get(), "AXRole").code;
  if (code == kSuccess) return build_element(resolved->get(), element.pid, element.handle);
  if (code == kInvalidElement) return std::unexpected(error::ElementStale{"UIQL reference"});
  return std::unexpected(error::Platform{code, "AXRole refresh failed"});
}

}  // namespace quarl_macos::ax
