#include "pelm-agent/src/ui/windows/agent_registration_window.hpp"

#include <QQuickWindow>
#include <utility>

#include "pelm-agent/src/ui/windows/qml_window.hpp"

namespace pelm_agent::ui {

std::expected<std::unique_ptr<AgentRegistrationWindow>, std::string>
AgentRegistrationWindow::create() {
  auto host = QmlWindow::load("AgentRegistrationWindow.qml");
  if (!host) return std::unexpected(host.error());
  auto with_token = (*host)->relay("register_with_token(QString,QString)");
  if (!with_token) return std::unexpected(with_token.error());
  auto agent_id = (*host)->relay("request_agent_id(QString)");
  if (!agent_id) return std::unexpected(agent_id.error());
  return std::unique_ptr<AgentRegistrationWindow>(
      new AgentRegistrationWindow(std::move(*host), *with_token, *agent_id));
}

AgentRegistrationWindow::AgentRegistrationWindow(std::unique_ptr<QmlWindow> host,
                                                 SignalRelay* register_with_token,
                                                 SignalRelay* request_agent_id)
    : host_(std::move(host)),
      register_with_token_(register_with_token),
      request_agent_id_(request_agent_id) {}

AgentRegistrationWindow::~AgentRegistrationWindow() = default;

QQuickWindow* AgentRegistrationWindow::window() const { return host_->window(); }

void AgentRegistrationWindow::set_stage(std::int32_t v) { host_->set("stage", v); }
void AgentRegistrationWindow::set_gateway_url(const std::string& v) {
  host_->set("gateway_url", v);
}
void AgentRegistrationWindow::set_gateway_locked(bool v) { host_->set("gateway_locked", v); }
void AgentRegistrationWindow::set_token_locked(bool v) { host_->set("token_locked", v); }
void AgentRegistrationWindow::set_error_message(const std::string& v) {
  host_->set("error_message", v);
}
void AgentRegistrationWindow::set_agent_register_id(const std::string& v) {
  host_->set("agent_register_id", v);
}
void AgentRegistrationWindow::set_expires_at(const std::string& v) { host_->set("expires_at", v); }
void AgentRegistrationWindow::set_agent_version(const std::string& v) {
  host_->set("agent_version", v);
}

std::int32_t AgentRegistrationWindow::stage() const { return host_->get("stage").toInt(); }
std::string AgentRegistrationWindow::gateway_url() const {
  return host_->get("gateway_url").toString().toStdString();
}
std::string AgentRegistrationWindow::error_message() const {
  return host_->get("error_message").toString().toStdString();
}

std::expected<void, std::string> AgentRegistrationWindow::show() {
  host_->window()->show();
  return {};
}

void AgentRegistrationWindow::hide() { host_->window()->hide(); }

void AgentRegistrationWindow::set_callbacks(RegistrationCallbacks callbacks) {
  register_with_token_->on_two = std::move(callbacks.register_with_token);
  request_agent_id_->on_one = std::move(callbacks.request_agent_id);
}

void AgentRegistrationWindow::set_close_requested(std::function<CloseAnswer()> handler) {
  host_->set_close_handler(std::move(handler));
}

}  // namespace pelm_agent::ui
