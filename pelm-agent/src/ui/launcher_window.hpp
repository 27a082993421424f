// The launcher window as the launcher controller drives it. The toolkit
// window (launcher_window/) implements this interface; the controller and its
// tests know only this page.
//
// Everything here belongs to the UI thread: other threads post to the UiLoop.
//
// A toolkit implementation offers, in
// "pelm-agent/src/ui/launcher_window/launcher_ui_factory.hpp":
//   std::expected<pelm_agent::ui::LauncherUi, std::string>
//   pelm_agent::ui::create_launcher_ui();
// which sets up the toolkit's platform, creates its UiLoop and the window
// (hidden, every property at its initial value), or returns the toolkit's
// error text (for example without a display). The launcher's run uses it when
// that header exists.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "pelm-agent/src/ui/ui_loop.hpp"

namespace pelm_agent::ui {

// One row of the connections list.
struct LauncherConnection {
  // The service's identifier of the connection; handed unchanged to
  // `disconnect`.
  std::string connection_id;
  // The text shown in the row.
  std::string label;

  friend bool operator==(const LauncherConnection&, const LauncherConnection&) = default;
};

// The window's callbacks. An empty function does nothing when fired.
struct LauncherCallbacks {
  std::function<void(const std::string& connection_id)> disconnect;
  std::function<void(bool open)> set_password_editor_open;
  std::function<void()> install;
  std::function<void(const std::string& token)> join_with_token;
  std::function<void()> open_accessibility_settings;
  std::function<void()> open_screen_recording_settings;
  std::function<void()> open_settings;
  std::function<void()> accept_prompt;
  std::function<void()> decline_prompt;
  std::function<void()> request_accessibility;
  std::function<void()> request_screen_recording;
  // The new password; empty from the "Turn off" action.
  std::function<void(const std::string& password)> set_unattended;
};

// The answer to the person's request to close the window.
enum class CloseAnswer { keep_shown, hide };

class LauncherWindow {
 public:
  virtual ~LauncherWindow() = default;

  // Public properties. A value equal to the current one changes nothing.
  virtual void set_computer_id(const std::string& value) = 0;
  virtual void set_version(const std::string& value) = 0;
  virtual void set_status_line(const std::string& value) = 0;
  virtual void set_update_notice(const std::string& value) = 0;
  virtual void set_online(bool value) = 0;
  virtual void set_install_available(bool value) = 0;
  virtual void set_installing(bool value) = 0;
  virtual void set_install_message(const std::string& value) = 0;
  virtual void set_join_available(bool value) = 0;
  virtual void set_joining(bool value) = 0;
  virtual void set_join_token_locked(bool value) = 0;
  virtual void set_join_message(const std::string& value) = 0;
  virtual void set_unattended_available(bool value) = 0;
  virtual void set_unattended_enabled(bool value) = 0;
  virtual void set_unattended_pending(bool value) = 0;
  virtual void set_password_editor_open(bool value) = 0;
  virtual void set_unattended_message(const std::string& value) = 0;
  virtual void set_permissions_required(bool value) = 0;
  virtual void set_has_screen_recording(bool value) = 0;
  virtual void set_has_accessibility(bool value) = 0;
  virtual void set_service_connected(bool value) = 0;
  // 0 no prompt, 1 consent request, 2 join request.
  virtual void set_prompt_kind(std::int32_t value) = 0;
  virtual void set_prompt_title(const std::string& value) = 0;
  virtual void set_prompt_message(const std::string& value) = 0;
  virtual void set_prompt_seconds_left(std::int32_t value) = 0;

  // Replaces the connections list (the controller calls it only when the
  // rows differ from `connections()`).
  virtual void set_connections(std::vector<LauncherConnection> rows) = 0;

  // Read back by the controller's view code.
  virtual std::int32_t prompt_kind() const = 0;
  virtual std::vector<LauncherConnection> connections() const = 0;
  virtual bool visible() const = 0;

  // The toolkit window: failures are ignored by the caller.
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void raise() = 0;
  virtual void request_redraw() = 0;

  // One handler per callback; a later table replaces the earlier one.
  virtual void set_callbacks(LauncherCallbacks callbacks) = 0;
  // Called when the person closes the window; `hide` hides it, `keep_shown`
  // leaves it on screen.
  virtual void set_close_requested(std::function<CloseAnswer()> handler) = 0;
};

// What the toolkit implementation creates for the launcher's run.
struct LauncherUi {
  std::unique_ptr<UiLoop> loop;
  std::unique_ptr<LauncherWindow> window;
};

}  // namespace pelm_agent::ui
