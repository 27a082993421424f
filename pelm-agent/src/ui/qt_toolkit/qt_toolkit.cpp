#include "pelm-agent/src/ui/qt_toolkit/qt_toolkit.hpp"

#include "pelm-agent/src/ui/launcher_window/launcher_ui_factory.hpp"
#include "pelm-agent/src/ui/qt/toolkit_state.hpp"
#include "pelm-agent/src/ui/windows/window_factories.hpp"

namespace pelm_agent::ui {

const Toolkit& qt_toolkit() {
  static constexpr Toolkit kQt{
      create_launcher_ui,     create_permissions_ui, create_registration_ui,
      create_settings_window, run_settings_preview,  toolkit_application_active,
  };
  return kQt;
}

}  // namespace pelm_agent::ui
