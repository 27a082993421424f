// The privacy permissions that remote control needs (Screen Recording and
// Accessibility), the System Settings panes, and the few application-level
// operations of the window roles.
//
// Permissions are checked anywhere but requested, and panes opened, only in
// the on-console session of a logged-in user that the process started in
// (console_session_rule). On Linux the answers come from the linux-host
// permission store; the application-level operations only record what they
// were asked (there is no Dock or application activation to drive).
#pragma once

#include <string>
#include <string_view>

namespace pelm_platform::mac::imp {

inline constexpr std::string_view kAccessibilityPane =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
inline constexpr std::string_view kScreenCapturePane =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";
inline constexpr std::string_view kBundleIdentifier = "com.zedeviv.ZedeVIV";

// True when Screen Recording is granted; never asks.
bool ensure_screen_capture_permission();
bool request_screen_recording_permission();
bool request_accessibility_permission();
// Whether the process may post input events: Accessibility on the platform;
// on Linux the X server's XTEST.
bool input_injection_allowed();
// Whether the desktop answers accessibility queries: on the platform the
// same Accessibility; on Linux the session's accessibility bus, turned on
// (the accessibility provider's own test).
bool accessibility_queries_allowed();
bool open_privacy_pane(std::string_view url);

// Each does nothing, or gives false, off the main thread.
bool application_is_active();
void set_dock_icon_visible(bool visible);
void set_permissions_window_foreground(bool foreground);
void activate_running_instances();

// What the application-level operations were asked, for tests.
struct AppKitRecord {
  int activation_policy = -1;  // -1: never set; 0 regular; 1 accessory
  int activations = 0;         // activateIgnoringOtherApps requests
  int instance_activations = 0;
};
AppKitRecord appkit_record();

// Whether the calling thread is the process's main thread.
bool on_main_thread();

}  // namespace pelm_platform::mac::imp
