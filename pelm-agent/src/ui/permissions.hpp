// The permissions role: shows the System Permissions window while Screen
// Recording or Accessibility is missing, reports the grants to the service
// whenever they change, and lets the person request them or open the
// matching System Settings pane.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "pelm-agent/src/ui/link.hpp"
#include "pelm-agent/src/ui/permissions_state.hpp"
#include "pelm-agent/src/ui/permissions_window.hpp"
#include "pelm-agent/src/ui/platform.hpp"
#include "pelm-agent/src/ui/ui_handle.hpp"

namespace pelm_agent::ui::permissions {

inline constexpr std::string_view kTarget = "pelm_agent::ui::permissions";

// The status line for the two grants.
std::string_view status_text(bool screen_recording, bool accessibility);

class Controller final : public link::RoleController,
                         public std::enable_shared_from_this<Controller> {
 public:
  // Visibility requests passed to the UI thread.
  enum Kind : int { kLeave = 0, kShow = 1, kHide = 2 };

  Controller(std::shared_ptr<UiPlatform> platform, std::shared_ptr<UiHandle> ui,
             link::RoleConfig config);
  static const link::RoleTexts& role_texts();

  void set_window(std::weak_ptr<PermissionsWindow> window, std::thread::id owner_thread);
  const link::RoleConfig& config() const { return config_; }
  permissions_state::ConsoleSessionState& console_state() { return *console_; }

  bool handle_message(bool& authenticated, link::Instant bootstrap_deadline,
                      std::string_view text) override;
  bool session_check() override;
  std::string screen_refusal() override { return platform_->screen_refusal(); }
  void final_exit() override { stop(); }
  void stop() override;

  void show_permissions();
  void send_permission_state();
  // The four permission callbacks: 0 request Screen Recording, 1 request
  // Accessibility, 2 open the Screen Recording pane, 3 open the
  // Accessibility pane.
  void permission_action(int action);
  // "Later" and the window's close request.
  void hide_window();
  PermissionsCallbacks callbacks();

  bool dismissed();

 private:
  struct Report {
    bool known = false;
    bool screen_recording = false;
    bool accessibility = false;
    bool accessibility_queries = false;
    bool dismissed = false;
  };
  struct Update {
    bool has_texts = false;
    std::string text;
    bool screen_recording = false;
    bool accessibility = false;
    bool accessibility_queries = false;
    int kind = kLeave;
    std::uint64_t generation = 0;
  };

  bool session_test() { return platform_->permission_ui_session_matches(config_.os_session_id); }
  // With the report lock held.
  void refresh_status(int kind);
  void request_visibility(bool mark);
  void post_hide(bool clear_state);
  void post(Update update);
  void apply_update(const Update& update);
  void apply_window_visibility(int kind, std::uint64_t generation);

  std::shared_ptr<UiPlatform> platform_;
  std::shared_ptr<UiHandle> ui_;
  const link::RoleConfig config_;
  std::shared_ptr<permissions_state::ConsoleSessionState> console_;
  std::thread::id owner_thread_;
  std::weak_ptr<PermissionsWindow> window_;
  std::mutex report_mu_;
  Report report_;
};

struct RunOptions {
  PermissionsUiFactory create_ui;
  std::shared_ptr<UiPlatform> platform;
  bool watch_sigterm = true;
};

// The role's life on the calling (UI) thread: 1 when it refuses to start or
// has no window, 0 once its event loop has ended.
int run(const link::RoleConfig& config, RunOptions options);

}  // namespace pelm_agent::ui::permissions
