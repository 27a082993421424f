#include "pelm-agent/src/ui/settings.hpp"

#include "pelm-agent/src/ui/toolkit.hpp"

namespace pelm_agent::ui {

SettingsWindowFactory default_settings_window_factory() {
  return []() -> std::expected<std::unique_ptr<SettingsWindow>, std::string> {
    const Toolkit* toolkit = installed_toolkit();
    if (toolkit == nullptr)
      return std::unexpected(std::string("no window toolkit is installed in this process"));
    return toolkit->create_settings_window();
  };
}

}  // namespace pelm_agent::ui
