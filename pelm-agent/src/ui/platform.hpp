// What the window roles ask of the platform: the login-session tests, the
// two privacy grants and their requests, the System Settings panes, the
// application's activation state and the administrator prompt. One seam, so
// the controllers run in tests against a fake; `system_platform()` is the
// real one over the platform modules.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/secret/secret.hpp"
#include "pelm-platform/src/mac/session_context.hpp"

namespace pelm_agent::ui {

// A held administrator authorization. Destroying it frees it with its
// rights destroyed.
class AdminGrant {
 public:
  virtual ~AdminGrant() = default;
  // 64 lowercase hexadecimal characters, or nothing when it cannot be made.
  virtual std::optional<std::string> external_form() const = 0;
};

struct AdminError {
  // The person cancelled the dialog.
  bool cancelled = false;
  // The system's status code otherwise.
  std::int32_t status = 0;
};

class UiPlatform {
 public:
  virtual ~UiPlatform() = default;

  // The session facts of this process, read once on first use.
  virtual pelm_platform::mac::SessionContext launch_context() = 0;
  // The console-session test of the launch context and a fresh one.
  virtual bool permission_ui_session_matches(std::string_view os_session_id) = 0;
  // The launch context's own test (the registration role).
  virtual bool service_ui_session_matches(std::string_view os_session_id) = 0;

  virtual bool screen_recording_granted() = 0;
  // Why the desktop withholds the screen from this process whatever a
  // person grants (KWin without the desktop entry that names it); empty
  // when it does not.
  virtual std::string screen_refusal() { return {}; }
  // What gates remote input (the part of Accessibility the service takes
  // the report for).
  virtual bool accessibility_granted() = 0;
  // What gates accessibility queries; the platform's one permission
  // answers both alike.
  virtual bool accessibility_queries_allowed() { return accessibility_granted(); }
  virtual void request_screen_recording() = 0;
  virtual void request_accessibility() = 0;
  virtual void open_privacy_pane(std::string_view url) = 0;

  virtual bool application_is_active() = 0;
  virtual void set_dock_icon_visible(bool visible) = 0;
  virtual void set_permissions_window_foreground(bool foreground) = 0;

  // Blocks while the administrator dialog is open.
  virtual std::expected<std::unique_ptr<AdminGrant>, AdminError> acquire_admin(
      const std::string& prompt) = 0;
};

std::shared_ptr<UiPlatform> system_platform();

// An administrator's approval of a change: the held grant and its external
// form, which the change sent to the service carries.
struct AdminApproval {
  std::unique_ptr<AdminGrant> grant;
  pelm_base::secret::SecretString authorization;
};

// Why there is no approval: the person cancelled (no message), the dialog
// failed (the system's status, which the caller logs) or the grant gave no
// external form.
struct AdminRefusal {
  bool cancelled = false;
  std::optional<std::int32_t> status;
  std::string message;
};

// Asks for an administrator with `prompt`; blocks while the dialog is open.
std::expected<AdminApproval, AdminRefusal> ask_administrator(UiPlatform& platform,
                                                             const std::string& prompt);

}  // namespace pelm_agent::ui
