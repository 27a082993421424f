#include "pelm-agent/src/ui/settings.hpp"

namespace pelm_agent::ui {

SettingsWindowFactory default_settings_window_factory() {
  return []() -> std::expected<std::unique_ptr<SettingsWindow>, std::string> {
    return std::unexpected(std::string("the settings window is not built yet"));
  };
}

}  // namespace pelm_agent::ui
