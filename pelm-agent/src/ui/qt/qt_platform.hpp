// Bringing up Qt for the window processes: the display check that keeps Qt
// from aborting, the software scene graph, the font stand-ins and the QML
// types of the launcher window.
#pragma once

#include <memory>
#include <string>

#include <QGuiApplication>

#include "pelm-base/src/expected.hpp"

namespace pelm_agent::ui {

// Whether a window can be opened: the platform Qt will pick has its display.
// Qt ends the process when its platform plugin cannot start, so this runs
// before the application object exists.
std::expected<void, std::string> check_display();

// Creates the application object when there is none (returned, owned by the
// caller; null when one existed already) and configures the toolkit once.
std::expected<std::unique_ptr<QGuiApplication>, std::string> start_toolkit();

}  // namespace pelm_agent::ui
