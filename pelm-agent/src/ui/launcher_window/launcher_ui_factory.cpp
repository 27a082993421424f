#include "pelm-agent/src/ui/launcher_window/launcher_ui_factory.hpp"

#include <utility>

#include "pelm-agent/src/ui/launcher_window/agent_launcher_window.hpp"
#include "pelm-agent/src/ui/qt/qt_platform.hpp"
#include "pelm-agent/src/ui/qt/qt_ui_loop.hpp"

namespace pelm_agent::ui {

std::expected<LauncherUi, std::string> create_launcher_ui() {
  auto app = start_toolkit();
  if (!app) return std::unexpected(app.error());
  auto loop = create_qt_ui_loop(std::move(*app));
  auto window = AgentLauncherWindow::create();
  if (!window) return std::unexpected(window.error());
  LauncherUi ui;
  ui.loop = std::move(loop);
  ui.window = std::move(*window);
  return ui;
}

}  // namespace pelm_agent::ui
