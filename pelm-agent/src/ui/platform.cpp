#include "pelm-agent/src/ui/platform.hpp"

#include "linux-host/session/chooser.hpp"
#include "pelm-agent/src/ui/toolkit.hpp"
#include "pelm-platform/src/mac/authorization.hpp"
#include "pelm-platform/src/mac/permissions.hpp"

namespace pelm_agent::ui {

namespace {

namespace mac = pelm_platform::mac;
namespace auth = pelm_platform::mac::authorization;

class SystemGrant final : public AdminGrant {
 public:
  explicit SystemGrant(auth::AdminAuthorization a) : a_(std::move(a)) {}
  std::optional<std::string> external_form() const override { return a_.external_form(); }

 private:
  auth::AdminAuthorization a_;
};

class SystemPlatform final : public UiPlatform {
 public:
  mac::SessionContext launch_context() override { return mac::imp::launch_context(); }
  bool permission_ui_session_matches(std::string_view id) override {
    return mac::imp::permission_ui_session_matches(id);
  }
  bool service_ui_session_matches(std::string_view id) override {
    return mac::imp::launch_context().service_ui_session_matches(id);
  }
  bool screen_recording_granted() override { return mac::imp::ensure_screen_capture_permission(); }
  std::string screen_refusal() override {
    if (!linux_host::session::wayland_desktop()) return {};
    return linux_host::session::refusal_of(linux_host::session::wayland_probe());
  }
  // What the service takes the reported Accessibility for: whether the
  // session's input may be posted (without it the session loses "input").
  // On Linux that is the X server's XTEST alone, as the remote-control
  // agent's own "input" capability says; a desktop without an accessibility
  // bus still takes input (the accessibility queries then fail on their own).
  bool accessibility_granted() override { return mac::imp::input_injection_allowed(); }
  // The accessibility bus and its IsEnabled, as the accessibility provider
  // asks them: the permissions window shows both parts.
  bool accessibility_queries_allowed() override {
    return mac::imp::accessibility_queries_allowed();
  }
  void request_screen_recording() override {
    (void)mac::imp::request_screen_recording_permission();
  }
  void request_accessibility() override { (void)mac::imp::request_accessibility_permission(); }
  void open_privacy_pane(std::string_view url) override { (void)mac::imp::open_privacy_pane(url); }
  // Whether one of our windows is active is the toolkit's to know, while its
  // application object exists.
  bool application_is_active() override {
    if (const Toolkit* toolkit = installed_toolkit()) {
      if (auto active = toolkit->application_active()) return *active;
    }
    return mac::imp::application_is_active();
  }
  void set_dock_icon_visible(bool visible) override { mac::imp::set_dock_icon_visible(visible); }
  void set_permissions_window_foreground(bool foreground) override {
    mac::imp::set_permissions_window_foreground(foreground);
  }
  std::expected<std::unique_ptr<AdminGrant>, AdminError> acquire_admin(
      const std::string& prompt) override {
    auto a = auth::AdminAuthorization::acquire(prompt);
    if (!a) {
      const bool cancelled = a.error().kind() == auth::AuthorizationError::Kind::Cancelled;
      return std::unexpected(AdminError{cancelled, a.error().status()});
    }
    return std::make_unique<SystemGrant>(std::move(*a));
  }
};

}  // namespace

std::shared_ptr<UiPlatform> system_platform() {
  static const std::shared_ptr<UiPlatform> platform = std::make_shared<SystemPlatform>();
  return platform;
}

std::expected<AdminApproval, AdminRefusal> ask_administrator(UiPlatform& platform,
                                                             const std::string& prompt) {
  auto grant = platform.acquire_admin(prompt);
  if (!grant) {
    if (grant.error().cancelled) return std::unexpected(AdminRefusal{true, std::nullopt, {}});
    return std::unexpected(
        AdminRefusal{false, grant.error().status, "The administrator prompt could not be shown."});
  }
  auto form = (*grant)->external_form();
  if (!form) {
    return std::unexpected(
        AdminRefusal{false, std::nullopt, "The administrator's approval could not be passed on."});
  }
  AdminApproval approval{std::move(*grant), pelm_base::secret::SecretString(*form)};
  pelm_base::secret::secure_zero(form->data(), form->size());
  return approval;
}

}  // namespace pelm_agent::ui
