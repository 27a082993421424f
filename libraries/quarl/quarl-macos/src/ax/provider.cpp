#include "libraries/quarl/quarl-macos/src/ax/provider.hpp"

#include <atomic>
#include <charconv>
#include <limits>
#include <unordered_set>

#include "libraries/quarl/quarl-macos/src/ax/read.hpp"
#include "libraries/quarl/quarl-macos/src/capture/window_capture.hpp"
#include "linux-host/facilities/atspi/capture_bridge.hpp"
#include "pelm-base/src/paths/paths.hpp"
#include "pelm-base/src/process/process.hpp"
#include "pelm-base/src/text/utf8.hpp"

namespace quarl_macos::ax {

namespace error = quarl_core::error;

namespace {

// Handles are never reused, across all providers of the process.
std::atomic<std::uint64_t> g_next_handle{1};

// The desktop reads no application's controls until its accessibility
// support is on: the accessibility bus says so (org.a11y.Status IsEnabled),
// and applications started before connect to it only when restarted.
constexpr std::string_view kAccessibilityInstructions =
    "Turn on the desktop's accessibility support: run \"gsettings set "
    "org.gnome.desktop.interface toolkit-accessibility true\" (or turn on an assistive feature "
    "in Settings \u2192 Accessibility), then restart the applications to be read.";

constexpr std::string_view kScreenRecordingInstructions =
    "Enable Screen Recording in System Settings \u2192 Privacy & Security \u2192 Screen & System "
    "Audio Recording.\nOn macOS 26+, this is required to read window content via the "
    "accessibility API.";

std::uint32_t probe_major_version() {
  pelm_base::process::Command command(pelm_base::paths::system(pelm_base::paths::kSysctl).string());
  command.arg("-n").arg("kern.osproductversion");
  command.stdout_mode(pelm_base::process::Stdio::Pipe).stderr_mode(pelm_base::process::Stdio::Null);
  command.capture_limit(4096);
  auto output = pelm_base::process::run(command);
  if (!output || !output->status.success()) return 0;
  return parse_major_version(pelm_base::text::to_utf8_lossy(output->out));
}

// Some window at layer 0 (an ordinary application window) is listed only
// when the process may see other applications' windows.
bool window_list_shows_ordinary_window() {
  Ref list = Ref::adopt(safe_cg_window_list_copy(0, 0));
  if (!list) return false;
  Ref key = make_string("kCGWindowLayer");
  const sys::Index count = safe_cf_array_get_count(list.get());
  for (sys::Index i = 0; i < count; ++i) {
    NativeRef entry = safe_cf_array_get_value(list.get(), i);
    NativeRef layer = safe_cf_dict_get_value(entry, key.get());
    if (!is_number(layer)) continue;
    std::int32_t value = -1;
    if (!safe_cf_number_get_value(layer, sys::kNumberSInt32, &value)) value = -1;
    if (value == 0) return true;
  }
  return false;
}

}  // namespace

std::uint32_t parse_major_version(std::string_view output) {
  std::string_view text = pelm_base::text::trim_unicode_whitespace(output);
  if (auto dot = text.find('.'); dot != std::string_view::npos) text = text.substr(0, dot);
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return 0;
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  return value;
}

std::uint32_t macos_major_version() {
  static const std::uint32_t version = probe_major_version();
  return version;
}

Result<std::shared_ptr<MacOSProvider>> MacOSProvider::create() {
  if (!safe_ax_is_process_trusted())
    return std::unexpected(error::PermissionDenied{std::string(kAccessibilityInstructions)});
  if (!window_list_shows_ordinary_window())
    return std::unexpected(error::PermissionDenied{std::string(kScreenRecordingInstructions)});
  // On Linux the screen capture reads this accessibility system's elements.
  linux_host::accessibility::connect_screen_capture();
  return std::shared_ptr<MacOSProvider>(new MacOSProvider());
}

MacOSProvider::~MacOSProvider() {
  std::unordered_map<std::uint64_t, NativeRef> handles;
  {
    std::lock_guard lock(mutex_);
    handles.swap(handles_);
    by_identity_.clear();
  }
  for (auto& [handle, element] : handles) safe_cf_release(element);
}

Result<Ref> MacOSProvider::resolve_handle(std::uint64_t handle) const {
  {
    std::lock_guard lock(mutex_);
    auto it = handles_.find(handle);
    if (it != handles_.end()) return Ref::retain(it->second);
  }
  return std::unexpected(error::ElementStale{"handle:" + std::to_string(handle)});
}

Result<ElementData> MacOSProvider::register_element(NativeRef element,
                                                    std::optional<std::uint32_t> pid) {
  if (!element) return build_element(element, pid, g_next_handle.fetch_add(1));
  // One element keeps one handle while the table holds it, however it was
  // reached again, so that its reference stays the same across reads.
  const std::size_t key = safe_cf_hash(element);
  std::uint64_t handle = 0;
  {
    std::lock_guard lock(mutex_);
    auto [first, last] = by_identity_.equal_range(key);
    for (auto it = first; it != last; ++it) {
      auto known = handles_.find(it->second);
      if (known != handles_.end() && safe_cf_equal(known->second, element)) {
        handle = it->second;
        break;
      }
    }
    if (handle == 0) {
      handle = g_next_handle.fetch_add(1);
      if (NativeRef retained = safe_cf_retain(element)) {
        handles_.emplace(handle, retained);
        by_identity_.emplace(key, handle);
      }
    }
  }
  return build_element(element, pid, handle);
}

void MacOSProvider::retain_handles(const std::vector<std::uint64_t>& handles) {
  const std::unordered_set<std::uint64_t> keep(handles.begin(), handles.end());
  std::vector<NativeRef> dropped;
  {
    std::lock_guard lock(mutex_);
    for (auto it = handles_.begin(); it != handles_.end();) {
      if (keep.contains(it->first)) {
        ++it;
      } else {
        dropped.push_back(it->second);
        it = handles_.erase(it);
      }
    }
    std::erase_if(by_identity_,
                  [&](const auto& entry) { return !handles_.contains(entry.second); });
  }
  // Released outside the lock: a release is a call into the system.
  for (NativeRef element : dropped) safe_cf_release(element);
}

std::size_t MacOSProvider::handle_count() const {
  std::lock_guard lock(mutex_);
  return handles_.size();
}

// --- window screenshots ------------------------------------------------------------

std::expected<quarl_core::provider::WindowCapture, quarl_core::provider::WindowCaptureError>
MacOSProvider::capture_window(const ElementData& element, bool desktop_crop) {
  auto native = resolve_handle(element.handle);
  std::optional<capture::ResolvedElement> resolved;
  if (native)
    resolved = capture::ResolvedElement{native->get(), read_string(native->get(), "AXRole")};
  return capture::capture_resolved_window(resolved, desktop_crop);
}

}  // namespace quarl_macos::ax
