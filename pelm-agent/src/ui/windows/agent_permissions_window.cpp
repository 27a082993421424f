#include "pelm-agent/src/ui/windows/agent_permissions_window.hpp"

#include <QQuickWindow>
#include <utility>

#include "linux-host/session/backend_choice.hpp"
#include "linux-host/session/chooser.hpp"
#include "pelm-agent/src/ui/windows/qml_window.hpp"

namespace pelm_agent::ui {

namespace {

namespace session = linux_host::session;

// In a Wayland desktop each permission is what its compositor offers: the
// screen cast for Screen Recording, keyboard and pointer input for
// Accessibility; the chooser says what its backend lacks.
void describe_wayland(QmlWindow& host, const linux_host::wayland::BackendProbe& probe) {
  host.set("screen_recording_description",
           std::string("Lets PelmAgent capture the display through the compositor's screen cast "
                       "during an authorized remote session."));
  host.set("screen_recording_fix", "Missing: " + session::screen_capture_missing(probe));
  host.set("accessibility_description",
           std::string("Lets PelmAgent send mouse and keyboard input through the compositor "
                       "during an authorized remote session."));
  host.set("accessibility_fix", "Missing: " + session::input_missing(probe));
}

}  // namespace

struct AgentPermissionsWindow::Relays {
  SignalRelay* request_screen_recording = nullptr;
  SignalRelay* open_screen_recording_settings = nullptr;
  SignalRelay* request_accessibility = nullptr;
  SignalRelay* open_accessibility_settings = nullptr;
  SignalRelay* later = nullptr;
};

std::expected<std::unique_ptr<AgentPermissionsWindow>, std::string>
AgentPermissionsWindow::create() {
  auto host = QmlWindow::load("AgentPermissionsWindow.qml");
  if (!host) return std::unexpected(host.error());
  auto relays = std::make_unique<Relays>();
  const std::pair<const char*, SignalRelay**> routes[] = {
      {"request_screen_recording()", &relays->request_screen_recording},
      {"open_screen_recording_settings()", &relays->open_screen_recording_settings},
      {"request_accessibility()", &relays->request_accessibility},
      {"open_accessibility_settings()", &relays->open_accessibility_settings},
      {"later()", &relays->later},
  };
  for (const auto& route : routes) {
    auto relay = (*host)->relay(route.first);
    if (!relay) return std::unexpected(relay.error());
    *route.second = *relay;
  }
  if (session::wayland_desktop()) describe_wayland(**host, session::wayland_probe());
  return std::unique_ptr<AgentPermissionsWindow>(
      new AgentPermissionsWindow(std::move(*host), std::move(relays)));
}

AgentPermissionsWindow::AgentPermissionsWindow(std::unique_ptr<QmlWindow> host,
                                               std::unique_ptr<Relays> relays)
    : host_(std::move(host)), relays_(std::move(relays)) {}

AgentPermissionsWindow::~AgentPermissionsWindow() = default;

QQuickWindow* AgentPermissionsWindow::window() const { return host_->window(); }

void AgentPermissionsWindow::set_status_known(bool v) { host_->set("status_known", v); }
void AgentPermissionsWindow::set_screen_recording_granted(bool v) {
  host_->set("screen_recording_granted", v);
}
void AgentPermissionsWindow::set_accessibility_granted(bool v) {
  host_->set("accessibility_granted", v);
}
void AgentPermissionsWindow::set_status_text(const std::string& v) { host_->set("status_text", v); }
void AgentPermissionsWindow::set_restart_required(bool v) { host_->set("restart_required", v); }

bool AgentPermissionsWindow::status_known() const { return host_->get("status_known").toBool(); }
bool AgentPermissionsWindow::screen_recording_granted() const {
  return host_->get("screen_recording_granted").toBool();
}
void AgentPermissionsWindow::set_accessibility_queries_allowed(bool v) {
  host_->set("accessibility_queries_allowed", v);
}

bool AgentPermissionsWindow::accessibility_granted() const {
  return host_->get("accessibility_granted").toBool();
}
bool AgentPermissionsWindow::restart_required() const {
  return host_->get("restart_required").toBool();
}
std::string AgentPermissionsWindow::status_text() const {
  return host_->get("status_text").toString().toStdString();
}

void AgentPermissionsWindow::show() { host_->window()->show(); }
void AgentPermissionsWindow::hide() { host_->window()->hide(); }
void AgentPermissionsWindow::request_redraw() { host_->window()->update(); }

void AgentPermissionsWindow::set_callbacks(PermissionsCallbacks callbacks) {
  relays_->request_screen_recording->on_none = std::move(callbacks.request_screen_recording);
  relays_->open_screen_recording_settings->on_none =
      std::move(callbacks.open_screen_recording_settings);
  relays_->request_accessibility->on_none = std::move(callbacks.request_accessibility);
  relays_->open_accessibility_settings->on_none = std::move(callbacks.open_accessibility_settings);
  relays_->later->on_none = std::move(callbacks.later);
}

void AgentPermissionsWindow::set_close_requested(std::function<CloseAnswer()> handler) {
  host_->set_close_handler(std::move(handler));
}

}  // namespace pelm_agent::ui
