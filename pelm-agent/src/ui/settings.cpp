#include "pelm-agent/src/ui/settings.hpp"

#include "pelm-agent/src/ui/windows/window_factories.hpp"

namespace pelm_agent::ui {

SettingsWindowFactory default_settings_window_factory() {
  return [] { return create_settings_window(); };
}

}  // namespace pelm_agent::ui
