// The toolkit side of the permissions, registration and settings windows:
// what the agent's roles use to create them. No toolkit header leaks from
// here.
#pragma once

#include <memory>
#include <string>

#include "pelm-agent/src/ui/permissions_window.hpp"
#include "pelm-agent/src/ui/registration_window.hpp"
#include "pelm-agent/src/ui/settings.hpp"
#include "pelm-base/src/expected.hpp"

namespace pelm_agent::ui {

// Each sets up the toolkit (once per process; the calling thread becomes the
// UI thread), creates its UiLoop and the window, hidden and with every
// property at its initial value. Without a display, or when the window
// cannot be built, returns the error text and creates nothing.
std::expected<PermissionsUi, std::string> create_permissions_ui();
std::expected<RegistrationUi, std::string> create_registration_ui();

// UI thread of a process whose toolkit is up (the launcher's): a new
// settings window, hidden, on its General page.
std::expected<std::unique_ptr<SettingsWindow>, std::string> create_settings_window();

// The local preview: starts the toolkit, shows the settings window and runs
// the event loop until the window is closed. On failure writes
// "settings window creation failed: <error>" to standard error and returns 1;
// otherwise 0. `foreground` is called with true before the loop and false
// after it.
int run_settings_preview(const std::function<void(bool)>& foreground);

}  // namespace pelm_agent::ui
