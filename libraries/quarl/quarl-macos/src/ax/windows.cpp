// The window operations: activate, minimize, maximize, restore, close,
// move and resize.
#include "libraries/quarl/quarl-macos/src/ax/windows.hpp"

#include <cmath>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "libraries/quarl/quarl-macos/src/ax/provider.hpp"
#include "pelm-base/src/invariant/mutex.hpp"

namespace quarl_macos::ax {

namespace error = quarl_core::error;

namespace {

pelm_base::Mutex g_clock_mutex;
SettleClock g_clock PELM_GUARDED_BY(g_clock_mutex);  // empty: the real clock

SettleClock current_clock() {
  pelm_base::MutexLock lock(g_clock_mutex);
  SettleClock clock = g_clock;
  if (!clock.now) {
    clock.now = [] {
      return std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::steady_clock::now().time_since_epoch());
    };
  }
  if (!clock.sleep)
    clock.sleep = [](std::chrono::nanoseconds d) { std::this_thread::sleep_for(d); };
  return clock;
}

std::string_view role_text(Role role) { return quarl_core::role::to_string(role); }

bool absent(AxError code) { return code == kNoValue || code == kAttributeUnsupported; }

error::Error not_supported(std::string_view operation, Role role) {
  return error::ActionNotSupported{std::string(operation), role};
}

// One poll of the application's windows; none when any read failed.
std::optional<std::vector<WindowZoomSample>> poll(NativeRef app, std::string_view operation,
                                                  Role role) {
  auto windows = copy_windows(app);
  if (!windows) return std::nullopt;
  std::vector<WindowZoomSample> samples;
  samples.reserve(windows->size());
  for (const Ref& window : *windows) {
    auto fullscreen = read_optional_flag(window.get(), "AXFullScreen", operation, role);
    if (!fullscreen) return std::nullopt;
    Copied size = copy_attribute(window.get(), "AXSize");
    if (size.code != kSuccess || !size.value) return std::nullopt;
    sys::Size s;
    if (!safe_ax_value_get_value(size.value.get(), sys::kValueSize, &s)) return std::nullopt;
    auto main = read_optional_flag(window.get(), "AXMain", operation, role);
    if (!main) return std::nullopt;
    samples.push_back({std::round(s.width), std::round(s.height), fullscreen->value_or(false),
                       main->value_or(false)});
  }
  return samples;
}

Status set_value_attribute(NativeRef element, std::string_view attribute, NativeRef value,
                           std::string_view operation, Role role, std::string_view message) {
  Ref name = make_string(attribute);
  const AxError code = safe_ax_set_attribute_value(element, name.get(), value);
  if (code == kSuccess) return {};
  if (code == kActionUnsupported) return std::unexpected(not_supported(operation, role));
  return std::unexpected(error::Platform{code, std::string(message)});
}

}  // namespace

void set_settle_clock(SettleClock clock) {
  pelm_base::MutexLock lock(g_clock_mutex);
  g_clock = std::move(clock);
}

Result<Ref> application_of(NativeRef element, std::string_view operation, Role role) {
  std::int32_t pid = 0;
  const AxError code = safe_ax_get_pid(element, &pid);
  if (code != kSuccess) {
    return std::unexpected(error::Platform{
        code, fmt::format("AXUIElementGetPid failed (AXError {}) while running {} on a {}", code,
                          operation, role_text(role))});
  }
  if (pid == 0) {
    return std::unexpected(
        error::Platform{-1, fmt::format("AXUIElementGetPid returned pid 0 while running {} on a {}",
                                        operation, role_text(role))});
  }
  Ref app = Ref::adopt(safe_ax_create_application(pid));
  if (!app) {
    return std::unexpected(error::Platform{
        kCaughtException,
        fmt::format("AXUIElementCreateApplication failed while running {}", operation)});
  }
  return app;
}

Result<bool> clear_flag_if_set(NativeRef element, std::string_view attribute,
                               std::string_view operation, Role role) {
  Copied flag = copy_attribute(element, attribute);
  if (flag.code != kSuccess && !absent(flag.code)) {
    return std::unexpected(error::Platform{
        flag.code, fmt::format("{} read failed while running {} on a {} (AXError {}); the state "
                               "is unknown, not false",
                               attribute, operation, role_text(role), flag.code)});
  }
  if (flag.code != kSuccess || !is_boolean(flag.value.get()) ||
      !safe_cf_boolean_get_value(flag.value.get()))
    return false;
  flag.value.reset();
  auto set = set_bool_attribute(element, attribute, false, operation, role);
  if (!set) return std::unexpected(std::move(set.error()));
  return true;
}

Result<std::optional<bool>> read_optional_flag(NativeRef window, std::string_view attribute,
                                               std::string_view operation, Role role) {
  Copied flag = copy_attribute(window, attribute);
  if (flag.code != kSuccess && !absent(flag.code)) {
    return std::unexpected(error::Platform{
        flag.code,
        fmt::format("{} read failed while {} was settling the window on a {} (AXError {}); the "
                    "state is unknown, not false",
                    attribute, operation, role_text(role), flag.code)});
  }
  if (flag.code != kSuccess || !flag.value) return std::optional<bool>();
  if (!is_boolean(flag.value.get())) return std::optional<bool>(false);
  return std::optional<bool>(safe_cf_boolean_get_value(flag.value.get()));
}

Status wait_for_zoom_settle(NativeRef element, bool want_fullscreen, std::string_view operation,
                            Role role) {
  auto app = application_of(element, operation, role);
  if (!app) return std::unexpected(std::move(app.error()));
  const SettleClock clock = current_clock();
  const auto deadline = clock.now() + kSettleLimit;
  std::optional<std::vector<WindowZoomSample>> previous;
  int stable = 0;
  for (;;) {
    auto samples = poll(app->get(), operation, role);
    if (!samples) {
      stable = 0;
      previous.reset();
    } else {
      const bool any_fullscreen = std::any_of(
          samples->begin(), samples->end(), [](const WindowZoomSample& s) { return s.fullscreen; });
      const bool wanted = want_fullscreen ? any_fullscreen : !any_fullscreen;
      if (!previous) {
        stable = 0;
      } else if (*previous == *samples && wanted) {
        if (stable >= 2) return {};
        ++stable;
      } else {
        stable = 0;
      }
      previous = std::move(samples);
    }
    if (clock.now() >= deadline) {
      if (want_fullscreen) return {};
      return std::unexpected(error::Platform{
          -9998, fmt::format("restore did not settle within {}s on a {}: the window set never "
                             "reported a stable non-fullscreen state after the clear, so the "
                             "window is still zoomed",
                             kSettleLimit.count(), role_text(role))});
    }
    clock.sleep(kSettlePollInterval);
  }
}

Status MacOSProvider::activate(const ElementData& element) {
  auto native = resolve_handle(element.handle);
  if (!native) return std::unexpected(std::move(native.error()));
  auto cleared = clear_flag_if_set(native->get(), "AXMinimized", "activate", element.role);
  if (!cleared) return std::unexpected(std::move(cleared.error()));
  auto app = application_of(native->get(), "activate", element.role);
  if (!app) return std::unexpected(std::move(app.error()));
  auto front = set_bool_attribute(app->get(), "AXFrontmost", true, "activate", element.role);
  if (!front) return front;
  return perform_ax_action(native->get(), "AXRaise", "activate", element.role);
}

Status MacOSProvider::minimize(const ElementData& element) {
  auto native = resolve_handle(element.handle);
  if (!native) return std::unexpected(std::move(native.error()));
  auto settable = attribute_settable(native->get(), "AXMinimized");
  if (!settable) return std::unexpected(std::move(settable.error()));
  if (!*settable) return std::unexpected(not_supported("minimize", element.role));
  return set_bool_attribute(native->get(), "AXMinimized", true, "minimize", element.role);
}

Status MacOSProvider::maximize(const ElementData& element) {
  auto native = resolve_handle(element.handle);
  if (!native) return std::unexpected(std::move(native.error()));
  auto zoom = find_zoom_button(native->get(), element.role);
  if (!zoom) return std::unexpected(std::move(zoom.error()));
  if (!*zoom) return std::unexpected(not_supported("maximize", element.role));
  auto cleared = clear_flag_if_set(native->get(), "AXMinimized", "maximize", element.role);
  if (!cleared) return std::unexpected(std::move(cleared.error()));
  auto pressed = perform_ax_action(zoom->get(), "AXPress", "maximize", element.role);
  if (!pressed) return pressed;
  zoom->reset();
  return wait_for_zoom_settle(native->get(), true, "maximize", element.role);
}

Status MacOSProvider::restore(const ElementData& element) {
  auto native = resolve_handle(element.handle);
  if (!native) return std::unexpected(std::move(native.error()));
  auto minimized = attribute_settable(native->get(), "AXMinimized");
  if (!minimized) return std::unexpected(std::move(minimized.error()));
  auto zoom = find_zoom_button(native->get(), element.role);
  if (!zoom) return std::unexpected(std::move(zoom.error()));
  const bool has_zoom = static_cast<bool>(*zoom);
  zoom->reset();
  auto fullscreen = attribute_settable(native->get(), "AXFullScreen");
  if (!fullscreen) return std::unexpected(std::move(fullscreen.error()));
  if (*minimized) {
    auto set = set_bool_attribute(native->get(), "AXMinimized", false, "restore", element.role);
    if (!set) return set;
  } else if (!has_zoom && !*fullscreen) {
    return std::unexpected(not_supported("restore", element.role));
  }
  if (!*fullscreen) return {};
  auto cleared = clear_flag_if_set(native->get(), "AXFullScreen", "restore", element.role);
  if (!cleared) return std::unexpected(std::move(cleared.error()));
  return wait_for_zoom_settle(native->get(), false, "restore", element.role);
}

Status MacOSProvider::close(const ElementData& element) {
  auto native = resolve_handle(element.handle);
  if (!native) return std::unexpected(std::move(native.error()));
  auto button = find_close_button(native->get(), element.role);
  if (!button) return std::unexpected(std::move(button.error()));
  if (!*button) return std::unexpected(not_supported("close", element.role));
  return perform_ax_action(button->get(), "AXPress", "close", element.role);
}

Status MacOSProvider::move_to(const ElementData& element, std::int32_t x, std::int32_t y) {
  auto native = resolve_handle(element.handle);
  if (!native) return std::unexpected(std::move(native.error()));
  auto settable = attribute_settable(native->get(), "AXPosition");
  if (!settable) return std::unexpected(std::move(settable.error()));
  if (!*settable) return std::unexpected(not_supported("move_to", element.role));
  Ref point = Ref::adopt(safe_ax_value_create_cg_point(x, y));
  if (!point)
    return std::unexpected(error::Platform{-1, "Failed to create CGPoint AXValue for window move"});
  return set_value_attribute(native->get(), "AXPosition", point.get(), "move_to", element.role,
                             "Set AXPosition failed");
}

Status MacOSProvider::resize_to(const ElementData& element, std::uint32_t width,
                                std::uint32_t height) {
  auto native = resolve_handle(element.handle);
  if (!native) return std::unexpected(std::move(native.error()));
  auto settable = attribute_settable(native->get(), "AXSize");
  if (!settable) return std::unexpected(std::move(settable.error()));
  if (!*settable) return std::unexpected(not_supported("resize_to", element.role));
  Ref size = Ref::adopt(safe_ax_value_create_cg_size(width, height));
  if (!size)
    return std::unexpected(
        error::Platform{-1, "Failed to create CGSize AXValue for window resize"});
  return set_value_attribute(native->get(), "AXSize", size.get(), "resize_to", element.role,
                             "Set AXSize failed");
}

}  // namespace quarl_macos::ax
