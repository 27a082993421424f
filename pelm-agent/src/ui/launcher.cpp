#include "pelm-agent/src/ui/launcher.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "pelm-agent/src/service_ipc/protocol/agent_messages.hpp"
#include "pelm-agent/src/service_ipc/protocol/identifier.hpp"
#include "pelm-base/src/async/runtime.hpp"
#include "pelm-base/src/async/thread_keeper.hpp"
#include "pelm-base/src/async/time.hpp"
#include "pelm-base/src/log/log.hpp"

namespace pelm_agent::ui::launcher {

namespace async = pelm_base::async;
namespace log = pelm_base::log;
namespace protocol = pelm_agent::service_ipc::protocol;
using launcher_state::Clock;
using launcher_state::Prompt;
using pelm_base::secret::SecretString;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kAccessibilityPane =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
constexpr std::string_view kScreenCapturePane =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";

link::Frame to_frame(const pelm_base::json::String& s) { return link::Frame(s.begin(), s.end()); }

bool request_id_valid(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.';
  });
}

}  // namespace

// -- controller ------------------------------------------------------------------------------

const link::RoleTexts& Controller::role_texts() {
  static const link::RoleTexts texts{
      .target = kTarget,
      .thread_name = "launcher-ipc",
      .spawn_failed = "spawn launcher IPC thread",
      .runtime_failed = "launcher runtime",
      .frame_cap = "launcher frame length outside the launcher frame cap",
      .protocol_violation = "launcher service IPC protocol violation",
      .connect_failed = "launcher service socket connect failed",
      .next_attempt = "next launcher service connect attempt",
      .accepted_lost = "authenticated launcher IPC was lost; exiting for supervised relaunch",
      .header_failed = "launcher message header parse failed",
      .bootstrap_failed = "launcher bootstrap acceptance parse failed",
  };
  return texts;
}

Controller::Controller(std::shared_ptr<UiPlatform> platform, std::shared_ptr<UiHandle> ui,
                       std::optional<LinkConfig> config, bool exit_on_close)
    : link::RoleController(role_texts()),
      platform_(std::move(platform)),
      ui_(std::move(ui)),
      exit_on_close_(exit_on_close),
      config_(std::move(config)) {}

Controller::~Controller() = default;

void Controller::set_window(std::weak_ptr<LauncherWindow> window, std::thread::id owner_thread) {
  window_ = std::move(window);
  owner_thread_ = owner_thread;
}

bool Controller::holds_admin_authorization() {
  std::lock_guard lock(admin_mu_);
  return admin_authorization_ != nullptr;
}

void Controller::release_admin_authorization() {
  std::unique_ptr<AdminGrant> old;
  {
    std::lock_guard lock(admin_mu_);
    old.swap(admin_authorization_);
  }
}

bool Controller::session_matches() {
  std::optional<std::string> id;
  {
    std::lock_guard lock(config_mu_);
    if (config_) id = config_->os_session_id;
  }
  return id && platform_->permission_ui_session_matches(*id);
}

bool Controller::session_check() {
  const auto ctx = platform_->launch_context();
  std::string expected;
  {
    std::lock_guard lock(config_mu_);
    if (config_) expected = config_->os_session_id;
  }
  PELM_INFO(kTarget, fmt::format("macOS launcher agent session context: cgs_session={} "
                                 "audit_session={} uid={} login_done={} login_window={} "
                                 "on_console={} audit_bound={} expected={}",
                                 ctx.cgs_session, ctx.audit_session, ctx.uid, ctx.login_done,
                                 ctx.login_window, ctx.on_console, ctx.audit_bound, expected));
  if (!session_matches()) {
    PELM_INFO(kTarget, "macOS launcher UI is not running in the requested Aqua session");
    return false;
  }
  return true;
}

void Controller::end_of_session() {
  {
    std::lock_guard lock(state_mu_);
    state_.device_state.reset();
    state_.prompts.clear();
    state_.joining = false;
    state_.unattended_pending = false;
    state_.installing = false;
  }
  release_admin_authorization();
  apply();
}

bool Controller::handle_message(bool& authenticated, Instant bootstrap_deadline,
                                std::string_view text) {
  std::optional<std::string> generation;
  {
    std::lock_guard lock(config_mu_);
    if (config_) generation = config_->os_session_generation;
  }
  std::string type;
  bool accepted_now = false;
  auto decided = link::bootstrap_rule(*this, authenticated, bootstrap_deadline, text, generation,
                                      type, accepted_now);
  if (decided) {
    if (accepted_now) apply();
    return *decided;
  }
  const bool ok = apply_service_message(type, text);
  apply();
  return ok;
}

bool Controller::apply_service_message(std::string_view type, std::string_view text) {
  if (type == "device_state") {
    auto d = protocol::read_device_state(text);
    if (!d) {
      PELM_INFO(kTarget, "device state parse failed");
      return false;
    }
    if (d->type != "device_state" || d->protocol_version != 3) return false;
    std::lock_guard lock(state_mu_);
    launcher_state::set_device_state(state_, std::move(*d));
    return true;
  }
  if (type == "consent_request" || type == "join_request") {
    auto p = protocol::read_window_prompt(text);
    if (!p || p->protocol_version != 3 || !request_id_valid(p->request_id)) return false;
    Prompt prompt{p->request_id, p->operator_name, p->tenant_name,
                  launcher_state::prompt_deadline(Clock::now(), p->timeout_ms),
                  type != "consent_request"};
    std::lock_guard lock(state_mu_);
    launcher_state::push_prompt(state_, std::move(prompt));
    return true;
  }
  if (type == "consent_closed" || type == "join_closed") {
    auto c = protocol::read_window_prompt_closed(text);
    if (!c || c->protocol_version != 3) return false;
    std::lock_guard lock(state_mu_);
    launcher_state::remove_prompts(state_, c->request_id);
    return true;
  }
  if (type == "install_result") {
    auto r = protocol::read_install_result(text);
    if (!r || r->protocol_version != 3) return false;
    std::lock_guard lock(state_mu_);
    if (r->status == "ok") return true;
    state_.installing = false;
    state_.install_message = r->status == "canceled" ? std::string() : r->message;
    state_.dismissed = false;
    return true;
  }
  if (type == "unattended_result") {
    auto r = protocol::read_unattended_result(text);
    if (!r || r->protocol_version != 3) return false;
    release_admin_authorization();
    std::lock_guard lock(state_mu_);
    if (r->status == "ok") {
      state_.password_editor_open = false;
      state_.unattended_pending = false;
      state_.unattended_message.clear();
    } else {
      state_.unattended_pending = false;
      state_.unattended_message = r->message;
    }
    return true;
  }
  if (type == "show_permissions") {
    auto r = protocol::read_show_permissions(text);
    if (!r || r->protocol_version != 3) return false;
    std::lock_guard lock(state_mu_);
    state_.dismissed = false;
    state_.show_requested = true;
    return true;
  }
  if (type == "registration_progress") {
    auto r = protocol::read_registration_progress(text);
    if (!r || r->protocol_version != 3) return false;
    std::lock_guard lock(state_mu_);
    state_.joining = true;
    state_.join_message.clear();
    return true;
  }
  if (type == "registration_error") {
    auto r = protocol::read_registration_error(text);
    if (!r || r->protocol_version != 3) return false;
    std::lock_guard lock(state_mu_);
    state_.joining = false;
    state_.join_message = r->message;
    state_.dismissed = false;
    return true;
  }
  if (type == "registration_accepted") {
    auto r = protocol::read_registration_accepted(text);
    if (!r || r->protocol_version != 3) return false;
    std::lock_guard lock(state_mu_);
    state_.joining = false;
    state_.join_message.clear();
    return true;
  }
  return true;
}

void Controller::send_window_reply(bool accept, const std::string& shown_id) {
  std::optional<Prompt> prompt;
  {
    std::lock_guard lock(state_mu_);
    if (shown_id.empty()) {
      if (!state_.prompts.empty()) {
        prompt = std::move(state_.prompts.front());
        state_.prompts.pop_front();
      }
    } else {
      // The person answered the prompt they saw: when it is gone (closed,
      // expired) the answer goes nowhere rather than to another request.
      auto it = std::find_if(state_.prompts.begin(), state_.prompts.end(),
                             [&](const Prompt& p) { return p.request_id == shown_id; });
      if (it != state_.prompts.end()) {
        prompt = std::move(*it);
        state_.prompts.erase(it);
      }
    }
  }
  if (!prompt) {
    if (!shown_id.empty()) apply();
    return;
  }
  auto frame = protocol::write_window_reply(
      protocol::WindowReply{.type = prompt->is_join ? "join_reply" : "consent_reply",
                            .request_id = prompt->request_id,
                            .accept = accept});
  if (!frame) link::fatal("serialize window reply");
  send_frame(to_frame(*frame));
  if (accept && prompt->is_join) {
    std::lock_guard lock(state_mu_);
    state_.joining = true;
    state_.join_message.clear();
  }
  apply();
}

void Controller::send_permission_state() {
  if (!ready() || !session_matches()) return;
  const bool screen = platform_->screen_recording_granted();
  const bool accessibility = platform_->accessibility_granted();
  bool changed = false;
  {
    std::lock_guard lock(report_mu_);
    changed = !report_.known || screen != report_.screen_recording ||
              accessibility != report_.accessibility;
    report_ = Report{true, screen, accessibility};
  }
  if (changed) {
    auto frame = protocol::write_permission_state(protocol::PermissionState{
        .screen_recording = screen, .accessibility = accessibility, .restart_required = false});
    if (!frame) link::fatal("serialize permission_state");
    send_frame(to_frame(*frame));
  }
  std::lock_guard lock(state_mu_);
  const bool both = screen && accessibility;
  if (!both && !state_.permissions_missing) state_.dismissed = false;
  state_.permissions_missing = !both;
}

void Controller::apply() {
  LauncherView view;
  {
    std::lock_guard lock(state_mu_);
    view = build_view(state_, Clock::now());
  }
  {
    std::lock_guard lock(report_mu_);
    view.has_screen_recording = report_.screen_recording;
    view.has_accessibility = report_.accessibility;
  }
  view.service_connected = ready();
  {
    std::lock_guard lock(config_mu_);
    if (config_) view.os_session_id = config_->os_session_id;
  }
  view.exit_on_close = exit_on_close_;
  std::weak_ptr<Controller> weak = weak_from_this();
  auto task = [weak, view = std::move(view)] {
    if (auto self = weak.lock()) self->show_view(view);
  };
  (void)ui_->post(std::move(task));
}

void Controller::stop() {
  if (!begin_stop()) return;
  ui_->quit();
}

void Controller::show_view(const LauncherView& v) {
  if (std::this_thread::get_id() != owner_thread_) return;
  auto window = window_.lock();
  if (!window) return;
  const std::int32_t old_kind = window->prompt_kind();
  window->set_computer_id(v.computer_id);
  window->set_status_line(v.status_line);
  window->set_update_notice(v.update_notice);
  window->set_online(v.online);
  window->set_prompt_kind(v.prompt_kind);
  window->set_prompt_title(v.prompt_title);
  window->set_prompt_message(v.prompt_message);
  window->set_prompt_seconds_left(v.prompt_seconds_left);
  window->set_join_available(v.join_available);
  window->set_join_token_locked(v.join_token_locked);
  window->set_joining(v.joining);
  window->set_join_message(v.join_message);
  window->set_unattended_available(v.unattended_available);
  window->set_unattended_enabled(v.unattended_enabled);
  window->set_password_editor_open(v.password_editor_open);
  window->set_unattended_pending(v.unattended_pending);
  window->set_unattended_message(v.unattended_message);
  window->set_install_available(v.install_available);
  window->set_installing(v.installing);
  window->set_install_message(v.install_message);
  window->set_permissions_required(v.permissions_required);
  window->set_service_connected(v.service_connected);
  shown_request_id_ = v.prompt_request_id;
  if (window->connections() != v.rows) window->set_connections(v.rows);
  window->set_has_screen_recording(v.has_screen_recording);
  window->set_has_accessibility(v.has_accessibility);
  const bool in_session =
      v.os_session_id && platform_->permission_ui_session_matches(*v.os_session_id);
  const bool show = v.required && in_session;
  if (show != window->visible()) {
    if (show) {
      window->show();
      window->request_redraw();
      platform_->set_permissions_window_foreground(true);
    } else {
      window->hide();
      if (!v.exit_on_close) platform_->set_permissions_window_foreground(false);
    }
  }
  if (old_kind == 0 && v.prompt_kind != 0 && show) {
    platform_->set_permissions_window_foreground(true);
    // The platform call makes the application a foreground one; the window
    // itself must come in front of the others (the settings window
    // included) and take the focus, or the requester's name stays hidden.
    window->raise();
  }
}

void Controller::tick() {
  send_permission_state();
  const bool active = platform_->application_is_active();
  if (!active) {
    app_was_active_.store(false);
  } else if (!app_was_active_.exchange(true)) {
    std::lock_guard lock(state_mu_);
    state_.dismissed = false;
    state_.show_requested = true;
  }
  {
    std::lock_guard lock(state_mu_);
    launcher_state::expire_prompts(state_, Clock::now());
  }
  apply();
}

// -- window actions ----------------------------------------------------------------------------

void Controller::disconnect(const std::string& connection_id) {
  if (!ready()) return;
  auto frame =
      protocol::write_disconnect(protocol::Disconnect{.service_connection_id = connection_id});
  if (frame) send_frame(to_frame(*frame));
}

void Controller::set_password_editor_open(bool open) {
  {
    std::lock_guard lock(state_mu_);
    if (!state_.unattended_pending) {
      state_.password_editor_open = open;
      state_.unattended_message.clear();
    }
  }
  apply();
}

void Controller::install() {
  if (!ready()) return;
  {
    std::lock_guard lock(state_mu_);
    state_.installing = true;
    state_.install_message.clear();
  }
  auto frame = protocol::write_install(protocol::Install{});
  if (frame) send_frame(to_frame(*frame));
  apply();
}

void Controller::join_with_token(const std::string& token) {
  if (!ready()) return;
  std::optional<pelm_base::json::String> frame;
  if (token.size() <= kMaxToken) {
    auto written = protocol::write_register_in_token(protocol::RegisterInToken{
        .gateway_url = std::string(), .registration_token = SecretString(token)});
    // Escaping can take a token of 4096 bytes past the frame cap: refuse
    // it here rather than let the frame be dropped while the card waits.
    if (written && written->size() <= link::kFrameCap) frame = std::move(*written);
  }
  if (!frame) {
    {
      std::lock_guard lock(state_mu_);
      state_.joining = false;
      state_.join_message = "The registration token is too large.";
      state_.dismissed = false;
    }
    apply();
    return;
  }
  {
    std::lock_guard lock(state_mu_);
    state_.joining = true;
    state_.join_message.clear();
  }
  send_frame(to_frame(*frame));
  apply();
}

void Controller::set_unattended(const std::string& password) {
  SecretString copy(password);
  if (!ready()) return;
  {
    std::lock_guard lock(state_mu_);
    // A change already waits for its administrator: a second dialog would
    // free the first authorization while the service checks it.
    if (state_.unattended_pending) return;
    if (copy.expose().size() > kMaxUnattendedPassword) {
      state_.unattended_message = "The password is too long.";
    } else {
      state_.unattended_pending = true;
      state_.unattended_message.clear();
    }
  }
  apply();
  if (copy.expose().size() > kMaxUnattendedPassword) return;
  try {
    // The prompt waits for a person: the thread keeper owns the thread.
    async::ThreadKeeper::instance().spawn(
        "launcher-admin-prompt", [self = shared_from_this(), copy = std::move(copy)]() mutable {
          self->unattended_change(std::move(copy));
        });
  } catch (const std::system_error&) {
    {
      std::lock_guard lock(state_mu_);
      state_.unattended_pending = false;
      state_.unattended_message = "The administrator prompt could not be shown.";
    }
    apply();
  }
}

void Controller::unattended_change(SecretString password) {
  auto approval = ask_administrator(*platform_, std::string(kAdminPrompt));
  if (!approval) {
    if (approval.error().status) {
      PELM_INFO(kTarget, "administrator authorization failed",
                {"status", static_cast<std::int64_t>(*approval.error().status)});
    }
    std::lock_guard lock(state_mu_);
    state_.unattended_pending = false;
    state_.unattended_message = approval.error().message;
  } else {
    SecretString authorization = std::move(approval->authorization);
    {
      std::unique_ptr<AdminGrant> old;
      {
        std::lock_guard lock(admin_mu_);
        old = std::exchange(admin_authorization_, std::move(approval->grant));
      }
    }
    auto frame = protocol::write_set_unattended(
        protocol::SetUnattended{.password = std::move(password),
                                .authorization = std::move(authorization),
                                .elevated_pid = 0});
    if (frame && frame->size() <= link::kFrameCap) {
      send_frame(to_frame(*frame));
    } else {
      std::lock_guard lock(state_mu_);
      state_.unattended_pending = false;
      state_.unattended_message = "The password is too long.";
    }
  }
  apply();
}

void Controller::permission_action(int action) {
  if (!ready() || !session_matches()) return;
  switch (action) {
    case 0:
      platform_->request_accessibility();
      break;
    case 1:
      platform_->request_screen_recording();
      break;
    case 2:
      platform_->open_privacy_pane(kAccessibilityPane);
      break;
    default:
      platform_->open_privacy_pane(kScreenCapturePane);
      break;
  }
  send_permission_state();
  apply();
}

CloseAnswer Controller::close_requested() {
  bool prompts = false;
  {
    std::lock_guard lock(state_mu_);
    prompts = !state_.prompts.empty();
    if (!prompts) {
      state_.dismissed = true;
      state_.show_requested = false;
    }
  }
  if (prompts) {
    apply();
    return CloseAnswer::keep_shown;
  }
  if (exit_on_close_) {
    stop();
  } else {
    apply();
  }
  return CloseAnswer::hide;
}

LauncherCallbacks Controller::callbacks(SettingsWindowFactory settings) {
  auto self = shared_from_this();
  LauncherCallbacks cb;
  cb.accept_prompt = [self] { self->send_window_reply(true, self->shown_request_id()); };
  cb.decline_prompt = [self] { self->send_window_reply(false, self->shown_request_id()); };
  auto slot = std::make_shared<std::unique_ptr<SettingsWindow>>();
  cb.open_settings = [slot, settings = std::move(settings)] {
    if (!*slot) {
      auto created = settings ? settings()
                              : std::expected<std::unique_ptr<SettingsWindow>, std::string>(
                                    std::unexpected(std::string("no settings window")));
      if (!created) {
        PELM_INFO(kTarget, "settings window creation failed",
                  {"error", log::display(created.error())});
        return;
      }
      *slot = std::move(*created);
    }
    (*slot)->show();
  };
  cb.join_with_token = [self](const std::string& token) { self->join_with_token(token); };
  cb.disconnect = [self](const std::string& id) { self->disconnect(id); };
  cb.set_password_editor_open = [self](bool open) { self->set_password_editor_open(open); };
  cb.set_unattended = [self](const std::string& password) { self->set_unattended(password); };
  cb.install = [self] { self->install(); };
  cb.request_screen_recording = [self] { self->permission_action(1); };
  cb.open_screen_recording_settings = [self] { self->permission_action(3); };
  cb.request_accessibility = [self] { self->permission_action(0); };
  cb.open_accessibility_settings = [self] { self->permission_action(2); };
  return cb;
}

}  // namespace pelm_agent::ui::launcher
