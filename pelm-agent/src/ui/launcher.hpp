// The launcher controller: the shared object behind the launcher window,
// fed by the service link on its own thread and by the window's callbacks
// on the UI thread. Every change of the state is followed by `apply`, which
// renders the whole state into one LauncherView and posts it to the UI
// thread, where `show_view` writes it into the window.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "pelm-agent/src/ui/launcher_link.hpp"
#include "pelm-agent/src/ui/launcher_state.hpp"
#include "pelm-agent/src/ui/launcher_window.hpp"
#include "pelm-agent/src/ui/link.hpp"
#include "pelm-agent/src/ui/platform.hpp"
#include "pelm-agent/src/ui/settings.hpp"
#include "pelm-agent/src/ui/ui_handle.hpp"
#include "pelm-base/src/expected.hpp"

namespace pelm_agent::ui::launcher {

using launcher_state::Instant;
using launcher_state::LauncherState;

inline constexpr std::string_view kTarget = "pelm_agent::ui::launcher";
inline constexpr std::string_view kAdminPrompt =
    "ZedeVIV wants to change unattended access to this Mac.";
// The service refuses longer unattended-access passwords without an answer.
inline constexpr std::size_t kMaxUnattendedPassword = 1024;
inline constexpr std::size_t kMaxToken = 4096;

// The launcher's link to the service is a window role's, its role "launcher".
using LinkConfig = link::RoleConfig;

// One complete rendering of the state.
struct LauncherView {
  std::string computer_id;
  std::string status_line;
  std::string update_notice;
  std::vector<LauncherConnection> rows;
  std::string prompt_title;
  std::string prompt_message;
  std::int32_t prompt_kind = 0;
  std::int32_t prompt_seconds_left = 0;
  // The request id of the prompt shown; empty without one.
  std::string prompt_request_id;
  std::string join_message;
  std::string unattended_message;
  std::string install_message;
  bool required = false;
  bool online = false;
  bool join_available = false;
  bool join_token_locked = false;
  bool unattended_available = false;
  bool unattended_enabled = false;
  bool install_available = false;
  bool joining = false;
  bool password_editor_open = false;
  bool unattended_pending = false;
  bool installing = false;
  bool permissions_required = false;
  bool service_connected = false;
  bool has_screen_recording = false;
  bool has_accessibility = false;
  std::optional<std::string> os_session_id;
  bool exit_on_close = false;
};

// The state's part of a rendering at `now` (the texts, the cards, the
// front prompt and `required`).
LauncherView build_view(const LauncherState& state, Instant now);

// "{} from {}", or the operator alone; "Someone" for an unnamed operator.
std::string connection_label(std::string_view operator_name, std::string_view tenant_name);

class Controller final : public link::RoleController,
                         public std::enable_shared_from_this<Controller> {
 public:
  Controller(std::shared_ptr<UiPlatform> platform, std::shared_ptr<UiHandle> ui,
             std::optional<LinkConfig> config, bool exit_on_close);
  ~Controller() override;

  static const link::RoleTexts& role_texts();

  // Set once by run before anything else uses the controller.
  void set_window(std::weak_ptr<LauncherWindow> window, std::thread::id owner_thread);

  template <class F>
  auto with_state(F&& f) {
    std::lock_guard lock(state_mu_);
    return f(state_);
  }
  template <class F>
  auto with_config(F&& f) {
    std::lock_guard lock(config_mu_);
    return f(config_);
  }

  // Service messages.
  bool handle_message(bool& authenticated, Instant bootstrap_deadline,
                      std::string_view text) override;
  bool apply_service_message(std::string_view type, std::string_view text);

  // Answers the prompt the window showed (the front one when `shown_id`
  // is empty).
  void send_window_reply(bool accept, const std::string& shown_id = {});
  void send_permission_state();
  bool session_matches();
  void apply();
  void stop() override;

  // Link role.
  bool session_check() override;
  std::string screen_refusal() override { return platform_->screen_refusal(); }
  void end_of_session() override;
  void final_exit() override { stop(); }

  // UI thread.
  void show_view(const LauncherView& view);
  void tick();
  LauncherCallbacks callbacks(SettingsWindowFactory settings);
  CloseAnswer close_requested();

  // Window actions (UI thread).
  void disconnect(const std::string& connection_id);
  void set_password_editor_open(bool open);
  void install();
  void join_with_token(const std::string& token);
  void set_unattended(const std::string& password);
  void permission_action(int action);
  // The body of the administrator-prompt thread.
  void unattended_change(pelm_base::secret::SecretString password);

  bool ready() const {
    return connected.load(std::memory_order_acquire) && !stopping.load(std::memory_order_acquire);
  }
  bool exit_on_close() const { return exit_on_close_; }
  bool holds_admin_authorization();
  void release_admin_authorization();
  const std::string& shown_request_id() const { return shown_request_id_; }

 private:
  struct Report {
    bool known = false;
    bool screen_recording = false;
    bool accessibility = false;
  };

  std::shared_ptr<UiPlatform> platform_;
  std::shared_ptr<UiHandle> ui_;
  const bool exit_on_close_;

  std::mutex admin_mu_;
  std::unique_ptr<AdminGrant> admin_authorization_;
  std::mutex config_mu_;
  std::optional<LinkConfig> config_;
  std::mutex state_mu_;
  LauncherState state_;
  std::mutex report_mu_;
  Report report_;

  std::thread::id owner_thread_;
  std::weak_ptr<LauncherWindow> window_;
  std::atomic<bool> app_was_active_{false};
  // UI thread only: the request id of the prompt last written to the window.
  std::string shown_request_id_;
};

// The in-process link until the launcher is to stop.
link::Task<void> in_process_ipc_loop(LauncherLinkReceiver links,
                                     std::shared_ptr<Controller> controller);

using LauncherUiFactory = std::function<std::expected<LauncherUi, std::string>()>;

struct RunOptions {
  LauncherUiFactory create_ui;
  std::shared_ptr<UiPlatform> platform;
  SettingsWindowFactory create_settings;
  bool watch_sigterm = true;
};

// The launcher's life on the calling (UI) thread: 0 once its event loop has
// ended, 1 when it cannot start.
int run(std::variant<LinkConfig, LauncherLinkReceiver> link, RunOptions options);

}  // namespace pelm_agent::ui::launcher
