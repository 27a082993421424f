#include "pelm-agent/src/ui/windows/window_factories.hpp"

#include <QGuiApplication>
#include <QQuickWindow>
#include <QWindow>
#include <cstdio>
#include <utility>

#include "pelm-agent/src/ui/qt/qt_platform.hpp"
#include "pelm-agent/src/ui/qt/qt_ui_loop.hpp"
#include "pelm-agent/src/ui/windows/agent_permissions_window.hpp"
#include "pelm-agent/src/ui/windows/agent_registration_window.hpp"
#include "pelm-agent/src/ui/windows/agent_settings_window.hpp"

namespace pelm_agent::ui {

std::expected<PermissionsUi, std::string> create_permissions_ui() {
  auto app = start_toolkit();
  if (!app) return std::unexpected(app.error());
  auto loop = create_qt_ui_loop(std::move(*app));
  auto window = AgentPermissionsWindow::create();
  if (!window) return std::unexpected(window.error());
  PermissionsUi ui;
  ui.loop = std::move(loop);
  ui.window = std::move(*window);
  return ui;
}

std::expected<RegistrationUi, std::string> create_registration_ui() {
  auto app = start_toolkit();
  if (!app) return std::unexpected(app.error());
  auto loop = create_qt_ui_loop(std::move(*app));
  auto window = AgentRegistrationWindow::create();
  if (!window) return std::unexpected(window.error());
  RegistrationUi ui;
  ui.loop = std::move(loop);
  ui.window = std::move(*window);
  return ui;
}

std::expected<std::unique_ptr<SettingsWindow>, std::string> create_settings_window() {
  auto window = AgentSettingsWindow::create();
  if (!window) return std::unexpected(window.error());
  return std::unique_ptr<SettingsWindow>(std::move(*window));
}

int run_settings_preview(const std::function<void(bool)>& foreground) {
  auto fail = [](const std::string& error) {
    std::fprintf(stderr, "settings window creation failed: %s\n", error.c_str());
    std::fflush(stderr);
    return 1;
  };
  auto app = start_toolkit();
  if (!app) return fail(app.error());
  auto window = AgentSettingsWindow::create();
  if (!window) return fail(window.error());
  // A close request only hides the window (so that the launcher's instance
  // never ends the launcher's event loop); the preview ends with it.
  QObject::connect((*window)->window(), &QWindow::visibleChanged, [](bool visible) {
    // exit, not quit: quit would ask the window to close, which it refuses.
    if (!visible) QCoreApplication::exit(0);
  });
  (*window)->show();
  if (foreground) foreground(true);
  QGuiApplication::exec();
  (*window)->hide();
  if (foreground) foreground(false);
  window->reset();
  app->reset();
  return 0;
}

}  // namespace pelm_agent::ui
