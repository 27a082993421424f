#include "pelm-platform/src/mac/permissions.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <mutex>

#include "linux-host/desktop/permissions.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-platform/src/mac/session_context.hpp"

namespace pelm_platform::mac::imp {

namespace {

constexpr std::string_view kTarget = "pelm_platform::mac";

bool console_rule_now() {
  return console_session_rule(launch_context(), SessionContext::current());
}

std::mutex g_appkit_mutex;
AppKitRecord g_appkit;

void set_activation_policy(bool visible) {
  std::lock_guard lock(g_appkit_mutex);
  g_appkit.activation_policy = visible ? 0 : 1;
}

}  // namespace

bool on_main_thread() { return static_cast<pid_t>(::syscall(SYS_gettid)) == ::getpid(); }

bool ensure_screen_capture_permission() {
  if (linux_host::session_facts::system_permissions()->screen_capture_granted()) return true;
  if (launch_context().login_window) {
    PELM_INFO(kTarget,
              "macOS LoginWindow Screen Recording permission is not granted to the direct "
              "PelmAgent identity");
  } else {
    PELM_INFO(kTarget,
              "macOS Screen Recording permission is not granted; the service-managed permissions "
              "UI handles access requests");
  }
  return false;
}

bool request_screen_recording_permission() {
  if (!console_rule_now()) {
    PELM_INFO(kTarget,
              "refusing to request Screen Recording permission outside an on-console Aqua session");
    return false;
  }
  auto store = linux_host::session_facts::system_permissions();
  if (store->screen_capture_granted()) return true;
  PELM_INFO(kTarget, "requesting macOS Screen Recording permission from the permissions window");
  return store->request_screen_capture();
}

bool request_accessibility_permission() {
  if (!console_rule_now()) {
    PELM_INFO(kTarget,
              "refusing to request Accessibility permission outside an on-console Aqua session");
    return false;
  }
  auto store = linux_host::session_facts::system_permissions();
  if (store->accessibility_trusted()) return true;
  const bool trusted = store->accessibility_trusted_with_options(true);
  if (!trusted) {
    PELM_INFO(kTarget,
              "macOS Accessibility permission is pending; allow PelmAgent in System Settings > "
              "Privacy & Security > Accessibility");
  }
  return trusted;
}

bool input_injection_allowed() {
  return linux_host::session_facts::system_permissions()->input_injection_allowed();
}

bool accessibility_queries_allowed() {
  return linux_host::session_facts::system_permissions()->accessibility_trusted();
}

bool open_privacy_pane(std::string_view url) {
  if (!console_rule_now()) {
    PELM_INFO(kTarget,
              "refusing to open macOS privacy settings outside an on-console Aqua session");
    return false;
  }
  // A URL the platform could not parse (empty here) opens nothing.
  if (url.empty()) return false;
  const bool opened = linux_host::session_facts::system_permissions()->open_url(std::string(url));
  if (!opened) PELM_INFO(kTarget, "macOS could not open the requested Privacy & Security pane");
  return opened;
}

bool application_is_active() {
  // No application object exists to be frontmost here.
  return false;
}

void set_dock_icon_visible(bool visible) {
  if (!on_main_thread()) return;
  set_activation_policy(visible);
}

void set_permissions_window_foreground(bool foreground) {
  if (!on_main_thread()) return;
  set_activation_policy(foreground);
  if (foreground && console_rule_now() && on_main_thread()) {
    std::lock_guard lock(g_appkit_mutex);
    ++g_appkit.activations;
  }
}

void activate_running_instances() {
  if (!on_main_thread()) return;
  std::lock_guard lock(g_appkit_mutex);
  ++g_appkit.instance_activations;
}

AppKitRecord appkit_record() {
  std::lock_guard lock(g_appkit_mutex);
  return g_appkit;
}

}  // namespace pelm_platform::mac::imp
