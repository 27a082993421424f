// The window toolkit as the toolkit-free side of the agent reaches it: a
// table of plain functions that the entry of a process with windows installs
// before any window role runs. The session agents' module never installs
// one, and so links no toolkit at all.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "pelm-agent/src/ui/launcher_window.hpp"
#include "pelm-agent/src/ui/permissions_window.hpp"
#include "pelm-agent/src/ui/registration_window.hpp"
#include "pelm-agent/src/ui/settings.hpp"
#include "pelm-base/src/expected.hpp"

namespace pelm_agent::ui {

struct Toolkit {
  // Each sets up the toolkit (once per process; the calling thread becomes
  // the UI thread) and creates its UI loop and window, hidden; the error
  // text when there is no display or the window cannot be built.
  std::expected<LauncherUi, std::string> (*create_launcher_ui)();
  std::expected<PermissionsUi, std::string> (*create_permissions_ui)();
  std::expected<RegistrationUi, std::string> (*create_registration_ui)();
  // UI thread of a process whose toolkit is up: a new settings window.
  std::expected<std::unique_ptr<SettingsWindow>, std::string> (*create_settings_window)();
  // The settings window shown on its own until it is closed; the exit status.
  int (*run_settings_preview)(const std::function<void(bool)>& foreground);
  // Whether one of this process's windows is the active one; none while the
  // toolkit's application object does not exist.
  std::optional<bool> (*application_active)();
};

// Installs the process's toolkit (a table that outlives the process's
// windows; null takes it away).
void install_toolkit(const Toolkit* toolkit);

// The installed toolkit, or null.
const Toolkit* installed_toolkit();

}  // namespace pelm_agent::ui
