// The toolkit side of the launcher: creates the UI loop and the launcher
// window for the launcher's run. No toolkit header leaks from here.
#pragma once

#include <string>

#include "pelm-agent/src/ui/launcher_window.hpp"
#include "pelm-base/src/expected.hpp"

namespace pelm_agent::ui {

// Sets up the toolkit's platform (once per process, on the thread that calls
// it first, which becomes the UI thread), creates its UiLoop and the launcher
// window, hidden and with every property at its initial value. Without a
// display, or when the window cannot be built, returns the error text and
// creates nothing.
std::expected<LauncherUi, std::string> create_launcher_ui();

}  // namespace pelm_agent::ui
