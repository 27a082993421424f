// Shell surfaces: the frontmost menu bar, every process's status items, the
// Dock, the Finder desktop and the menus open from status items.
#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "libraries/quarl/quarl-macos/src/ax/pool.hpp"
#include "libraries/quarl/quarl-macos/src/ax/provider.hpp"
#include "libraries/quarl/quarl-macos/src/ax/read.hpp"

namespace quarl_macos::ax {

namespace error = quarl_core::error;
using quarl_core::shell::ShellSurfaceKind;
using Surface = std::pair<ShellSurfaceKind, ElementData>;

namespace {

constexpr float kShellTimeout = 0.25f;

// Reads through an element run under a short messaging time-out, so an
// unresponsive application costs a quarter second at most.
bool shorten_timeout(NativeRef element) {
  return element && safe_ax_set_messaging_timeout(element, kShellTimeout) == kSuccess;
}
void restore_timeout(NativeRef element) { safe_ax_set_messaging_timeout(element, 0); }

const WindowOwner* owner_of(const std::vector<WindowOwner>& owners, std::int32_t pid) {
  for (const WindowOwner& o : owners) {
    if (o.pid == pid) return &o;
  }
  return nullptr;
}

void sort_by_pid(std::vector<Surface>& surfaces) {
  std::stable_sort(surfaces.begin(), surfaces.end(), [](const Surface& a, const Surface& b) {
    return a.second.pid < b.second.pid;  // an absent pid sorts first
  });
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// An attribute that holds one element or an array of them.
void append_shown(NativeRef element, std::string_view attribute, std::vector<Ref>& out) {
  Copied shown = copy_attribute(element, attribute);
  if (shown.code != kSuccess || !shown.value) return;
  if (is_array(shown.value.get())) {
    for (Ref& item : array_items(shown.value.get())) out.push_back(std::move(item));
  } else {
    out.push_back(std::move(shown.value));
  }
}

}  // namespace

Result<std::vector<Surface>> MacOSProvider::list_shell_surfaces() {
  const std::vector<WindowOwner> owners = window_owners();
  if (owners.empty()) {
    return std::unexpected(error::Platform{
        -1, "CGWindowListCopyWindowInfo listed no processes; cannot enumerate shell surfaces"});
  }
  Ref system = Ref::adopt(safe_ax_create_system_wide());
  if (!system)
    return std::unexpected(error::Platform{-1, "AXUIElementCreateSystemWide returned NULL"});

  // 1: the menu bar of the frontmost application.
  std::vector<Surface> menu_bar;
  {
    Copied focused = copy_attribute(system.get(), "AXFocusedApplication");
    system.reset();
    if (focused.code == kSuccess && focused.value && shorten_timeout(focused.value.get())) {
      NativeRef app = focused.value.get();
      std::int32_t pid = 0;
      const bool counts = safe_ax_get_pid(app, &pid) == kSuccess && pid > 0;
      Copied bar = copy_attribute(app, "AXMenuBar");
      Result<void> outcome;
      if (bar.code == kSuccess && bar.value) {
        auto record = register_element(
            bar.value.get(),
            counts ? std::optional<std::uint32_t>(static_cast<std::uint32_t>(pid)) : std::nullopt);
        if (!record) {
          outcome = std::unexpected(std::move(record.error()));
        } else {
          if (counts) {
            if (const WindowOwner* o = owner_of(owners, pid)) record->name = o->name;
          }
          menu_bar.emplace_back(ShellSurfaceKind::MenuBar, std::move(*record));
        }
      } else if (bar.code != kSuccess && bar.code != kNoValue &&
                 bar.code != kAttributeUnsupported && bar.code != kNotImplemented &&
                 bar.code != kCannotComplete && bar.code != kInvalidElement) {
        outcome = std::unexpected(error::Platform{
            bar.code,
            "AXUIElementCopyAttributeValue(AXMenuBar) failed on the frontmost application" +
                (counts ? fmt::format(" (pid {})", pid) : std::string())});
      }
      restore_timeout(app);
      if (!outcome) return std::unexpected(std::move(outcome.error()));
    }
  }

  // 2: status items, read for every process at once.
  std::vector<std::optional<Surface>> found(owners.size());
  parallel_for(owners.size(), [&](std::size_t i) {
    const WindowOwner& owner = owners[i];
    Ref app = Ref::adopt(safe_ax_create_application(owner.pid));
    if (!shorten_timeout(app.get())) return;
    Copied extras = copy_attribute(app.get(), "AXExtrasMenuBar");
    if (extras.code == kSuccess && extras.value) {
      auto record = register_element(extras.value.get(), static_cast<std::uint32_t>(owner.pid));
      if (!record) {
        const std::string line = fmt::format("status-item surface snapshot failed for pid {}: {}\n",
                                             owner.pid, record.error().debug_string());
        std::fputs(line.c_str(), stderr);
      } else {
        record->name = owner.name;
        found[i].emplace(ShellSurfaceKind::StatusItems, std::move(*record));
      }
    }
    extras.value.reset();
    restore_timeout(app.get());
  });
  std::vector<Surface> status_items;
  for (auto& f : found) {
    if (f) status_items.push_back(std::move(*f));
  }
  sort_by_pid(status_items);

  // 5: menus open from status items, each listed once.
  std::vector<Surface> flyouts;
  std::vector<Ref> emitted;
  for (const Surface& item : status_items) {
    const ElementData& record = item.second;
    auto extras = resolve_handle(record.handle);
    if (!extras) return std::unexpected(std::move(extras.error()));
    std::vector<Ref> inspect;
    inspect.push_back(Ref::retain(extras->get()));
    if (record.pid) inspect.push_back(Ref::adopt(safe_ax_create_application(*record.pid)));
    for (Ref& child : copy_element_list(extras->get(), "AXChildren"))
      inspect.push_back(std::move(child));
    for (Ref& element : inspect) {
      if (!shorten_timeout(element.get())) continue;
      std::vector<Ref> candidates;
      for (Ref& visible : copy_element_list(element.get(), "AXVisibleChildren")) {
        if (read_string(visible.get(), "AXRole") == "AXMenu")
          candidates.push_back(std::move(visible));
      }
      for (Ref& child : copy_element_list(element.get(), "AXChildren")) {
        if (read_string(child.get(), "AXRole") != "AXMenu") continue;
        auto menu = register_element(child.get(), record.pid);
        if (!menu) return std::unexpected(std::move(menu.error()));
        if (menu->visible && menu->bounds && menu->bounds->width != 0 && menu->bounds->height != 0)
          candidates.push_back(std::move(child));
      }
      append_shown(element.get(), "AXShownMenu", candidates);
      append_shown(element.get(), "AXShownMenuUIElement", candidates);
      for (Ref& candidate : candidates) {
        const bool seen = std::any_of(emitted.begin(), emitted.end(), [&](const Ref& e) {
          return safe_cf_equal(e.get(), candidate.get());
        });
        if (seen) continue;
        auto menu = register_element(candidate.get(), record.pid);
        if (!menu) return std::unexpected(std::move(menu.error()));
        menu->name = record.name;
        emitted.push_back(std::move(candidate));
        flyouts.emplace_back(ShellSurfaceKind::Flyout, std::move(*menu));
      }
      restore_timeout(element.get());
    }
  }
  sort_by_pid(flyouts);

  // 3: the Dock.
  std::vector<Surface> dock;
  auto dock_owner = std::find_if(owners.begin(), owners.end(),
                                 [](const WindowOwner& o) { return o.name == "Dock"; });
  if (dock_owner != owners.end()) {
    Ref app = Ref::adopt(safe_ax_create_application(dock_owner->pid));
    if (shorten_timeout(app.get())) {
      auto record = register_element(app.get(), static_cast<std::uint32_t>(dock_owner->pid));
      restore_timeout(app.get());
      if (!record) return std::unexpected(std::move(record.error()));
      record->name = dock_owner->name;
      dock.emplace_back(ShellSurfaceKind::Dock, std::move(*record));
    }
  }

  // 4: the Finder desktop.
  std::vector<Surface> desktop;
  auto finder = std::find_if(owners.begin(), owners.end(),
                             [](const WindowOwner& o) { return o.name == "Finder"; });
  if (finder != owners.end()) {
    Ref app = Ref::adopt(safe_ax_create_application(finder->pid));
    if (shorten_timeout(app.get())) {
      for (Ref& child : copy_element_list(app.get(), "AXChildren")) {
        if (read_string(child.get(), "AXRole") != "AXScrollArea") continue;
        auto description = read_string(child.get(), "AXDescription");
        if (!description || !ascii_iequal(*description, "desktop")) continue;
        auto record = register_element(child.get(), static_cast<std::uint32_t>(finder->pid));
        if (!record) return std::unexpected(std::move(record.error()));
        desktop.emplace_back(ShellSurfaceKind::Desktop, std::move(*record));
        break;
      }
    }
  }

  std::vector<Surface> surfaces;
  for (auto* block : {&menu_bar, &status_items, &dock, &desktop, &flyouts}) {
    for (Surface& s : *block) surfaces.push_back(std::move(s));
  }
  return surfaces;
}

}  // namespace quarl_macos::ax
