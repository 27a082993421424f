#include "pelm-agent/src/ui/registration.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "pelm-agent/src/service_ipc/protocol/agent_messages.hpp"
#include "pelm-agent/src/service_ipc/protocol/window.hpp"
#include "pelm-base/src/async/runtime.hpp"
#include "pelm-base/src/async/thread_keeper.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-base/src/version.hpp"

namespace pelm_agent::ui::registration {

namespace async = pelm_base::async;
namespace log = pelm_base::log;
namespace protocol = pelm_agent::service_ipc::protocol;

const link::RoleTexts& Controller::role_texts() {
  static const link::RoleTexts texts{
      .target = kTarget,
      .thread_name = "registration-ipc",
      .spawn_failed = "spawn registration IPC thread",
      .runtime_failed = "registration runtime",
      .frame_cap = "registration frame length outside the registration frame cap",
      .protocol_violation = "registration service IPC protocol violation",
      .connect_failed = "registration service socket connect failed",
      .next_attempt = "next registration service connect attempt",
      .accepted_lost = "authenticated registration IPC was lost; exiting for supervised relaunch",
      .header_failed = "registration message header parse failed",
      .bootstrap_failed = "registration bootstrap acceptance parse failed",
  };
  return texts;
}

Controller::Controller(std::shared_ptr<UiPlatform> platform, std::shared_ptr<UiHandle> ui,
                       link::RoleConfig config)
    : link::RoleController(role_texts()),
      platform_(std::move(platform)),
      ui_(std::move(ui)),
      config_(std::move(config)) {}

void Controller::set_window(std::weak_ptr<RegistrationWindow> window, std::thread::id owner) {
  window_ = std::move(window);
  owner_thread_ = owner;
}

bool Controller::mac_session_matches() {
  const auto ctx = platform_->launch_context();
  PELM_INFO(kTarget,
            fmt::format("macOS registration agent session context: cgs_session={} "
                        "audit_session={} uid={} login_done={} login_window={} "
                        "on_console={} audit_bound={} expected={}",
                        ctx.cgs_session, ctx.audit_session, ctx.uid, ctx.login_done,
                        ctx.login_window, ctx.on_console, ctx.audit_bound, config_.os_session_id));
  if (!platform_->service_ui_session_matches(config_.os_session_id)) {
    PELM_INFO(kTarget, "macOS registration UI is not running in the requested CGS session");
    PELM_INFO(kTarget, "registration hello refused by the local session context");
    return false;
  }
  return true;
}

void Controller::post(std::function<void(RegistrationWindow&)> f) {
  std::weak_ptr<Controller> weak = weak_from_this();
  auto task = [weak, f = std::move(f)] {
    auto self = weak.lock();
    if (!self || std::this_thread::get_id() != self->owner_thread_) return;
    if (auto window = self->window_.lock()) f(*window);
  };
  (void)ui_->post(std::move(task));
}

void Controller::stop() {
  if (!begin_stop()) return;
  ui_->quit();
}

void Controller::final_exit() {
  if (!accepted.load(std::memory_order_acquire)) close_window();
  stop();
}

void Controller::close_window() {
  auto platform = platform_;
  auto ui = ui_;
  post([platform, ui](RegistrationWindow& w) {
    w.hide();
    platform->set_permissions_window_foreground(false);
    ui->quit();
  });
}

void Controller::show_error(std::string text) {
  post([text = std::move(text)](RegistrationWindow& w) {
    w.set_error_message(text);
    w.set_stage(0);
  });
}

bool Controller::handle_message(bool& authenticated, link::Instant bootstrap_deadline,
                                std::string_view text) {
  std::string type;
  bool accepted_now = false;
  auto decided = link::bootstrap_rule(*this, authenticated, bootstrap_deadline, text,
                                      config_.os_session_generation, type, accepted_now);
  if (decided) return *decided;
  if (type == "registration_state") {
    auto r = protocol::read_registration_state(text);
    if (!r) {
      PELM_INFO(kTarget, "registration state parse failed");
      return false;
    }
    if (r->protocol_version != 3 || r->gateway_url.empty()) return false;
    post([s = std::move(*r)](RegistrationWindow& w) {
      w.set_gateway_url(s.gateway_url);
      w.set_gateway_locked(s.gateway_locked);
      w.set_token_locked(s.registration_token_locked);
      w.set_error_message("");
      w.set_stage(0);
    });
    return true;
  }
  if (type == "registration_progress") {
    auto r = protocol::read_registration_progress(text);
    if (!r || r->protocol_version != 3) return false;
    post([](RegistrationWindow& w) { w.set_stage(1); });
    return true;
  }
  if (type == "registration_error") {
    auto r = protocol::read_registration_error(text);
    if (!r || r->protocol_version != 3) return false;
    std::optional<Pending> retry;
    {
      std::lock_guard lock(pending_mu_);
      if (r->code == "not_authorized" && pending_ && !admin_grant_ && !prompting_) {
        retry = std::move(pending_);
        pending_.reset();
        prompting_ = true;
      }
    }
    if (!retry) {
      registration_answered();
      show_error(r->message);
      return true;
    }
    try {
      // The prompt waits for a person: the thread keeper owns the thread.
      async::ThreadKeeper::instance().spawn(
          "registration-admin-prompt",
          [self = shared_from_this(), pending = std::move(*retry), refusal = r->message]() mutable {
            self->authorize_and_resend(std::move(pending), std::move(refusal));
          });
    } catch (const std::system_error&) {
      {
        std::lock_guard lock(pending_mu_);
        prompting_ = false;
      }
      show_error("The administrator prompt could not be shown.");
    }
    return true;
  }
  if (type == "registration_id") {
    auto r = protocol::read_registration_id(text);
    if (!r || r->protocol_version != 3 || r->agent_register_id.empty()) return false;
    post([s = std::move(*r)](RegistrationWindow& w) {
      w.set_agent_register_id(s.agent_register_id);
      w.set_expires_at(s.expires_at);
      w.set_stage(2);
    });
    return true;
  }
  if (type == "registration_accepted") {
    auto r = protocol::read_registration_accepted(text);
    if (!r || r->protocol_version != 3) return false;
    accepted.store(true, std::memory_order_release);
    registration_answered();
    close_window();
    return true;
  }
  return true;
}

bool Controller::send_registration(const std::string& url, pelm_base::secret::SecretString token,
                                   pelm_base::secret::SecretString authorization) {
  if (url.empty() || url.size() > kMaxGatewayUrl || token.expose().size() > kMaxToken) {
    return false;
  }
  auto frame = protocol::write_register_in_token(
      protocol::RegisterInToken{.gateway_url = url,
                                .registration_token = std::move(token),
                                .authorization = std::move(authorization)});
  // Escaping can take inputs within the limits past the frame cap; the
  // frame would be dropped while the window waits for an answer.
  if (!frame || frame->size() > link::kFrameCap) return false;
  send_frame(link::Frame(frame->begin(), frame->end()));
  return true;
}

void Controller::register_with_token(const std::string& gateway_url, const std::string& token) {
  const std::string url = gateway_url;
  pelm_base::secret::SecretString secret(token);
  if (!ready()) return;
  {
    std::lock_guard lock(pending_mu_);
    // The administrator is being asked for the registration already sent.
    if (prompting_) return;
  }
  registration_answered();
  if (!send_registration(url, secret, {})) {
    show_error("Registration URL or token is too large.");
    return;
  }
  std::lock_guard lock(pending_mu_);
  pending_ = Pending{url, std::move(secret)};
}

void Controller::authorize_and_resend(Pending pending, std::string refusal) {
  auto approval = ask_administrator(*platform_, std::string(kAdminPrompt));
  std::optional<std::string> failure;
  pelm_base::secret::SecretString authorization;
  if (!approval) {
    if (approval.error().status) {
      PELM_INFO(kTarget, "administrator authorization failed",
                {"status", static_cast<std::int64_t>(*approval.error().status)});
    }
    failure = approval.error().cancelled ? std::move(refusal) : approval.error().message;
  } else {
    authorization = std::move(approval->authorization);
  }
  {
    std::lock_guard lock(pending_mu_);
    prompting_ = false;
    if (!failure) {
      // The authorization stays held until the service has checked it.
      admin_grant_ = std::move(approval->grant);
      pending_ = Pending{pending.gateway_url, pending.token};
    }
  }
  if (!failure && (!ready() || !send_registration(pending.gateway_url, std::move(pending.token),
                                                  std::move(authorization)))) {
    registration_answered();
    failure = "Registration URL or token is too large.";
  }
  if (failure) show_error(std::move(*failure));
}

void Controller::registration_answered() {
  std::unique_ptr<AdminGrant> old;
  std::lock_guard lock(pending_mu_);
  pending_.reset();
  old.swap(admin_grant_);
}

bool Controller::holds_admin_authorization() {
  std::lock_guard lock(pending_mu_);
  return admin_grant_ != nullptr;
}

void Controller::request_agent_id(const std::string& gateway_url) {
  const std::string url = gateway_url;
  if (!ready()) return;
  if (!url.empty() && url.size() <= kMaxGatewayUrl) {
    auto frame = protocol::write_get_register_id(protocol::GetRegisterId{.gateway_url = url});
    if (frame && frame->size() <= link::kFrameCap) {
      send_frame(link::Frame(frame->begin(), frame->end()));
      return;
    }
  }
  show_error("Registration URL is too large.");
}

RegistrationCallbacks Controller::callbacks() {
  auto self = shared_from_this();
  RegistrationCallbacks cb;
  cb.register_with_token = [self](const std::string& url, const std::string& token) {
    self->register_with_token(url, token);
  };
  cb.request_agent_id = [self](const std::string& url) { self->request_agent_id(url); };
  return cb;
}

int run(const link::RoleConfig& config, RunOptions options) {
  auto platform = options.platform ? options.platform : system_platform();
  auto created = options.create_ui ? options.create_ui()
                                   : std::expected<RegistrationUi, std::string>(std::unexpected(
                                         std::string("the registration window is not built yet")));
  if (!created) {
    PELM_INFO(kTarget, "registration window creation failed",
              {"error", log::display(created.error())});
    return 1;
  }
  std::unique_ptr<UiLoop> loop = std::move(created->loop);
  std::shared_ptr<RegistrationWindow> window = std::move(created->window);
  window->set_agent_version(std::string(pelm_base::kVersion));
  auto ui = std::make_shared<UiHandle>(loop.get());
  auto controller = std::make_shared<Controller>(platform, ui, config);
  controller->set_window(window, std::this_thread::get_id());
  window->set_stage(1);
  window->set_callbacks(controller->callbacks());
  window->set_close_requested([controller] {
    controller->stop();
    return CloseAnswer::hide;
  });
  std::thread ipc;
  try {
    const bool sigterm = options.watch_sigterm;
    ipc = std::thread([controller, sigterm] {
      async::set_current_thread_name("registration-ipc");
      const link::RoleConfig& cfg = controller->config();
      link::run_on_link_runtime(Controller::role_texts(), [&] {
        return link::socket_ipc_loop(controller, cfg.service_endpoint, cfg.bootstrap_timeout_ms,
                                     sigterm);
      });
    });
  } catch (const std::system_error&) {
    link::fatal("spawn registration IPC thread");
  }
  if (auto shown = window->show(); !shown) {
    PELM_INFO(kTarget, "registration window show failed", {"error", log::display(shown.error())});
  }
  platform->set_permissions_window_foreground(true);
  if (auto ran = loop->run(); !ran) {
    PELM_INFO(kTarget, "registration event loop failed", {"error", log::display(ran.error())});
  }
  window->hide();
  platform->set_permissions_window_foreground(false);
  controller->stop();
  ipc.join();
  ui->detach();
  window.reset();
  loop.reset();
  return 0;
}

}  // namespace pelm_agent::ui::registration
