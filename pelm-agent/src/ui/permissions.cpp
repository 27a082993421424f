#include "pelm-agent/src/ui/permissions.hpp"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "pelm-agent/src/service_ipc/protocol/agent_messages.hpp"
#include "pelm-agent/src/service_ipc/protocol/window.hpp"
#include "pelm-base/src/async/runtime.hpp"
#include "pelm-base/src/log/log.hpp"

namespace pelm_agent::ui::permissions {

namespace async = pelm_base::async;
namespace log = pelm_base::log;
namespace protocol = pelm_agent::service_ipc::protocol;
using namespace std::chrono_literals;

namespace {

constexpr std::string_view kAccessibilityPane =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";
constexpr std::string_view kScreenCapturePane =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_ScreenCapture";

}  // namespace

std::string_view status_text(bool screen_recording, bool accessibility) {
  if (screen_recording && accessibility) return "Permissions are enabled. Remote control is ready.";
  if (screen_recording) return "Accessibility access is still required for remote control.";
  if (accessibility) return "Screen Recording access is still required.";
  return "Screen Recording and Accessibility are required.";
}

const link::RoleTexts& Controller::role_texts() {
  static const link::RoleTexts texts{
      .target = kTarget,
      .thread_name = "permissions-ipc",
      .spawn_failed = "spawn permissions IPC thread",
      .runtime_failed = "permissions runtime",
      .frame_cap = "permissions frame length outside the permissions frame cap",
      .protocol_violation = "permissions service IPC protocol violation",
      .connect_failed = "permissions service socket connect failed",
      .next_attempt = "next permissions service connect attempt",
      .accepted_lost = "authenticated permissions IPC was lost; exiting for supervised relaunch",
      .header_failed = "permissions message header parse failed",
      .bootstrap_failed = "permissions bootstrap acceptance parse failed",
  };
  return texts;
}

Controller::Controller(std::shared_ptr<UiPlatform> platform, std::shared_ptr<UiHandle> ui,
                       link::RoleConfig config)
    : link::RoleController(role_texts()),
      platform_(std::move(platform)),
      ui_(std::move(ui)),
      config_(std::move(config)),
      console_(std::make_shared<permissions_state::ConsoleSessionState>()) {}

void Controller::set_window(std::weak_ptr<PermissionsWindow> window, std::thread::id owner) {
  window_ = std::move(window);
  owner_thread_ = owner;
}

bool Controller::dismissed() {
  std::lock_guard lock(report_mu_);
  return report_.dismissed;
}

bool Controller::session_check() {
  const auto ctx = platform_->launch_context();
  PELM_INFO(kTarget,
            fmt::format("macOS permissions agent session context: cgs_session={} "
                        "audit_session={} uid={} login_done={} login_window={} "
                        "on_console={} audit_bound={} expected={}",
                        ctx.cgs_session, ctx.audit_session, ctx.uid, ctx.login_done,
                        ctx.login_window, ctx.on_console, ctx.audit_bound, config_.os_session_id));
  if (!session_test()) {
    PELM_INFO(kTarget, "macOS permissions UI is not running in the requested Aqua session");
    PELM_INFO(kTarget, "permissions hello refused by the local session context");
    return false;
  }
  return true;
}

void Controller::stop() {
  if (!begin_stop()) return;
  ui_->quit();
}

bool Controller::handle_message(bool& authenticated, link::Instant bootstrap_deadline,
                                std::string_view text) {
  std::string type;
  bool accepted_now = false;
  auto decided = link::bootstrap_rule(*this, authenticated, bootstrap_deadline, text,
                                      config_.os_session_generation, type, accepted_now);
  if (decided) {
    if (accepted_now) send_permission_state();
    return *decided;
  }
  if (type != "show_permissions") return true;
  auto r = protocol::read_show_permissions(text);
  if (!r) {
    PELM_INFO(kTarget, "show permissions command parse failed",
              {"error", log::display(r.error().to_string())});
    return false;
  }
  if (r->type != "show_permissions" || r->protocol_version != 3) return false;
  show_permissions();
  return true;
}

void Controller::show_permissions() {
  if (!connected.load(std::memory_order_acquire) || stopping.load(std::memory_order_acquire)) {
    return;
  }
  std::unique_lock report(report_mu_);
  if (!session_test()) {
    report.unlock();
    request_visibility(true);
    return;
  }
  {
    std::lock_guard lock(console_->mu);
    console_->session_confirmed = true;
    console_->show_interrupted = false;
    console_->show_refused = false;
  }
  report_.dismissed = false;
  const bool missing = !report_.screen_recording || !report_.accessibility;
  refresh_status(report_.known && missing ? kShow : kLeave);
}

void Controller::send_permission_state() {
  if (!connected.load(std::memory_order_acquire) || stopping.load(std::memory_order_acquire)) {
    return;
  }
  std::unique_lock report(report_mu_);
  if (!session_test()) {
    report.unlock();
    request_visibility(false);
    return;
  }
  bool retry = false;
  {
    std::lock_guard lock(console_->mu);
    console_->session_confirmed = true;
    retry = console_->show_interrupted || console_->show_refused;
    console_->show_interrupted = false;
    console_->show_refused = false;
  }
  const bool screen = platform_->screen_recording_granted();
  const bool accessibility = platform_->accessibility_granted();
  const bool queries = platform_->accessibility_queries_allowed();
  const bool changed = !report_.known || screen != report_.screen_recording ||
                       accessibility != report_.accessibility;
  const bool was_known = report_.known;
  const bool was_complete = report_.known && report_.screen_recording && report_.accessibility;
  report_.known = true;
  report_.screen_recording = screen;
  report_.accessibility = accessibility;
  report_.accessibility_queries = queries;
  int kind = kLeave;
  if (screen && accessibility) {
    report_.dismissed = false;
    kind = kHide;
  } else if (!report_.dismissed && (!was_known || was_complete)) {
    kind = kShow;
  }
  if (changed) {
    auto frame = protocol::write_permission_state(protocol::PermissionState{
        .screen_recording = screen, .accessibility = accessibility, .restart_required = false});
    if (!frame) link::fatal("serialize permission_state");
    send_frame(link::Frame(frame->begin(), frame->end()));
  }
  if (retry && kind == kLeave && !(screen && accessibility)) {
    report_.dismissed = false;
    kind = kShow;
  }
  refresh_status(kind);
}

void Controller::refresh_status(int kind) {
  if (!report_.known) return;
  Update u;
  u.has_texts = true;
  u.text = std::string(status_text(report_.screen_recording, report_.accessibility));
  u.screen_recording = report_.screen_recording;
  u.accessibility = report_.accessibility;
  u.accessibility_queries = report_.accessibility_queries;
  u.kind = kind;
  if (kind == kShow) {
    std::lock_guard lock(console_->mu);
    console_->show_pending = true;
    console_->generation += 1;
    u.generation = console_->generation;
  } else if (kind == kHide) {
    std::lock_guard lock(console_->mu);
    console_->visible = false;
    console_->show_pending = false;
    console_->show_interrupted = false;
    console_->show_refused = false;
    console_->generation += 1;
  }
  post(std::move(u));
}

void Controller::request_visibility(bool mark) {
  {
    std::lock_guard lock(console_->mu);
    if (console_->visible || console_->show_pending) console_->show_interrupted = true;
    console_->session_confirmed = false;
    console_->visible = false;
    console_->show_pending = false;
    console_->generation += 1;
    if (mark) console_->show_refused = true;
  }
  post_hide(false);
}

void Controller::post_hide(bool clear_state) {
  if (clear_state) {
    std::lock_guard lock(console_->mu);
    console_->visible = false;
    console_->show_pending = false;
    console_->show_interrupted = false;
    console_->show_refused = false;
    console_->generation += 1;
  }
  Update u;
  u.kind = kHide;
  post(std::move(u));
}

void Controller::post(Update update) {
  std::weak_ptr<Controller> weak = weak_from_this();
  auto task = [weak, update = std::move(update)] {
    if (auto self = weak.lock()) self->apply_update(update);
  };
  (void)ui_->post(std::move(task));
}

void Controller::apply_update(const Update& u) {
  if (std::this_thread::get_id() != owner_thread_) return;
  auto window = window_.lock();
  if (!window) return;
  if (u.has_texts) {
    window->set_status_known(true);
    window->set_screen_recording_granted(u.screen_recording);
    window->set_accessibility_granted(u.accessibility);
    window->set_accessibility_queries_allowed(u.accessibility_queries);
    window->set_status_text(u.text);
  }
  apply_window_visibility(u.kind, u.generation);
}

void Controller::apply_window_visibility(int kind, std::uint64_t generation) {
  if (kind == kLeave) return;
  auto window = window_.lock();
  if (!window) return;
  bool show = false;
  if (kind == kShow) {
    const bool passed = session_test();
    std::lock_guard lock(console_->mu);
    if (generation != console_->generation || !console_->show_pending) return;
    console_->show_pending = false;
    if (!passed) console_->session_confirmed = false;
    if (passed && console_->session_confirmed) {
      console_->visible = true;
      show = true;
    } else {
      console_->visible = false;
      console_->show_interrupted = true;
      console_->generation = generation + 1;
    }
  }
  if (show) {
    window->show();
    window->request_redraw();
    platform_->set_permissions_window_foreground(true);
  } else {
    window->hide();
    platform_->set_permissions_window_foreground(false);
  }
}

void Controller::permission_action(int action) {
  if (!connected.load(std::memory_order_acquire) || stopping.load(std::memory_order_acquire)) {
    return;
  }
  bool passed = false;
  {
    std::lock_guard report(report_mu_);
    passed = session_test();
    if (passed) {
      std::lock_guard lock(console_->mu);
      console_->session_confirmed = true;
    }
  }
  if (!passed) {
    request_visibility(false);
    return;
  }
  switch (action) {
    case 0:
      platform_->request_screen_recording();
      break;
    case 1:
      platform_->request_accessibility();
      break;
    case 2:
      platform_->open_privacy_pane(kScreenCapturePane);
      break;
    default:
      platform_->open_privacy_pane(kAccessibilityPane);
      break;
  }
  send_permission_state();
}

void Controller::hide_window() {
  {
    std::lock_guard report(report_mu_);
    report_.dismissed = true;
  }
  post_hide(true);
}

PermissionsCallbacks Controller::callbacks() {
  auto self = shared_from_this();
  PermissionsCallbacks cb;
  cb.request_screen_recording = [self] { self->permission_action(0); };
  cb.request_accessibility = [self] { self->permission_action(1); };
  cb.open_screen_recording_settings = [self] { self->permission_action(2); };
  cb.open_accessibility_settings = [self] { self->permission_action(3); };
  cb.later = [self] { self->hide_window(); };
  return cb;
}

int run(const link::RoleConfig& config, RunOptions options) {
  auto platform = options.platform ? options.platform : system_platform();
  if (!platform->permission_ui_session_matches(config.os_session_id)) {
    PELM_INFO(kTarget, "refusing to start macOS permissions UI outside its requested Aqua session");
    return 1;
  }
  auto created = options.create_ui ? options.create_ui()
                                   : std::expected<PermissionsUi, std::string>(std::unexpected(
                                         std::string("the permissions window is not built yet")));
  if (!created) {
    PELM_INFO(kTarget, "permissions window creation failed",
              {"error", log::display(created.error())});
    return 1;
  }
  std::unique_ptr<UiLoop> loop = std::move(created->loop);
  std::shared_ptr<PermissionsWindow> window = std::move(created->window);
  auto ui = std::make_shared<UiHandle>(loop.get());
  auto controller = std::make_shared<Controller>(platform, ui, config);
  controller->set_window(window, std::this_thread::get_id());
  window->set_callbacks(controller->callbacks());
  window->set_close_requested([controller] {
    controller->hide_window();
    return CloseAnswer::hide;
  });
  std::thread ipc;
  try {
    const bool sigterm = options.watch_sigterm;
    ipc = std::thread([controller, sigterm] {
      async::set_current_thread_name("permissions-ipc");
      const link::RoleConfig& cfg = controller->config();
      link::run_on_link_runtime(Controller::role_texts(), [&] {
        return link::socket_ipc_loop(controller, cfg.service_endpoint, cfg.bootstrap_timeout_ms,
                                     sigterm);
      });
    });
  } catch (const std::system_error&) {
    link::fatal("spawn permissions IPC thread");
  }
  auto tick = [controller] { controller->send_permission_state(); };
  loop->start_timer(1000ms, tick);
  if (auto ran = loop->run(); !ran) {
    PELM_INFO(kTarget, "permissions event loop failed", {"error", log::display(ran.error())});
  }
  loop->stop_timer();
  window->hide();
  controller->stop();
  ipc.join();
  ui->detach();
  window.reset();
  loop.reset();
  return 0;
}

}  // namespace pelm_agent::ui::permissions
