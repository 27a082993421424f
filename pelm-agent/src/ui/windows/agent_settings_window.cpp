#include "pelm-agent/src/ui/windows/agent_settings_window.hpp"

#include <QQuickWindow>
#include <utility>

#include "pelm-agent/src/ui/windows/qml_window.hpp"

namespace pelm_agent::ui {

std::expected<std::unique_ptr<AgentSettingsWindow>, std::string> AgentSettingsWindow::create() {
  auto host = QmlWindow::load("AgentSettingsWindow.qml");
  if (!host) return std::unexpected(host.error());
  return std::unique_ptr<AgentSettingsWindow>(new AgentSettingsWindow(std::move(*host)));
}

AgentSettingsWindow::AgentSettingsWindow(std::unique_ptr<QmlWindow> host)
    : host_(std::move(host)) {}

AgentSettingsWindow::~AgentSettingsWindow() = default;

QQuickWindow* AgentSettingsWindow::window() const { return host_->window(); }

void AgentSettingsWindow::show() {
  host_->window()->show();
  host_->window()->raise();
  host_->window()->requestActivate();
}

void AgentSettingsWindow::hide() { host_->window()->hide(); }

}  // namespace pelm_agent::ui
