// The registration role: shows the registration window with what the
// service says (gateway and its locks, progress, errors, a one-time Agent
// ID) and sends the person's input back. It ends once the registration is
// accepted or the window is closed.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "pelm-agent/src/ui/link.hpp"
#include "pelm-agent/src/ui/platform.hpp"
#include "pelm-agent/src/ui/registration_window.hpp"
#include "pelm-agent/src/ui/ui_handle.hpp"
#include "pelm-base/src/secret/secret.hpp"

namespace pelm_agent::ui::registration {

inline constexpr std::string_view kTarget = "pelm_agent::ui::registration";
inline constexpr std::size_t kMaxGatewayUrl = 2048;
inline constexpr std::size_t kMaxToken = 4096;
inline constexpr std::string_view kAdminPrompt =
    "ZedeVIV wants to move this Mac to another registration gateway.";

class Controller final : public link::RoleController,
                         public std::enable_shared_from_this<Controller> {
 public:
  Controller(std::shared_ptr<UiPlatform> platform, std::shared_ptr<UiHandle> ui,
             link::RoleConfig config);
  static const link::RoleTexts& role_texts();

  void set_window(std::weak_ptr<RegistrationWindow> window, std::thread::id owner_thread);
  const link::RoleConfig& config() const { return config_; }

  std::atomic<bool> accepted{false};

  bool mac_session_matches();
  bool handle_message(bool& authenticated, link::Instant bootstrap_deadline,
                      std::string_view text) override;
  bool session_check() override { return mac_session_matches(); }
  void final_exit() override;
  void stop() override;

  void close_window();
  void show_error(std::string text);

  void register_with_token(const std::string& gateway_url, const std::string& token);
  void request_agent_id(const std::string& gateway_url);
  RegistrationCallbacks callbacks();

  // Whether an administrator authorization is held for a registration that
  // the service has not answered yet.
  bool holds_admin_authorization();

 private:
  // The registration last sent, kept until the service answers it: a
  // machine service refuses a gateway move without an administrator's
  // authorization, and then the same registration is sent once more with
  // one (it was sent with one when an administrator's grant is held).
  struct Pending {
    std::string gateway_url;
    pelm_base::secret::SecretString token;
  };
  bool send_registration(const std::string& url, pelm_base::secret::SecretString token,
                         pelm_base::secret::SecretString authorization);
  // Runs on a thread of its own: the dialog blocks while it is open.
  void authorize_and_resend(Pending pending, std::string refusal);
  // Forgets the pending registration and frees a held authorization.
  void registration_answered();

  // Posts `f(window)` to the UI thread, run there only on the owner thread
  // while the window exists.
  void post(std::function<void(RegistrationWindow&)> f);
  bool ready() const {
    return connected.load(std::memory_order_acquire) && !stopping.load(std::memory_order_acquire);
  }

  std::shared_ptr<UiPlatform> platform_;
  std::shared_ptr<UiHandle> ui_;
  const link::RoleConfig config_;
  std::thread::id owner_thread_;
  std::weak_ptr<RegistrationWindow> window_;

  std::mutex pending_mu_;
  std::optional<Pending> pending_;
  bool prompting_ = false;
  std::unique_ptr<AdminGrant> admin_grant_;
};

struct RunOptions {
  RegistrationUiFactory create_ui;
  std::shared_ptr<UiPlatform> platform;
  bool watch_sigterm = true;
};

// The role's life on the calling (UI) thread: 1 without a window, 0 once
// its event loop has ended.
int run(const link::RoleConfig& config, RunOptions options);

}  // namespace pelm_agent::ui::registration
