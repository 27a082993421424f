// The UI loop over Qt's application event loop, shared by every window
// process (launcher, permissions, registration).
#pragma once

#include <QGuiApplication>
#include <memory>

#include "pelm-agent/src/ui/ui_loop.hpp"

namespace pelm_agent::ui {

// Owns `app` (null when the application object existed before) and destroys
// it last, after its own timer.
std::unique_ptr<UiLoop> create_qt_ui_loop(std::unique_ptr<QGuiApplication> app);

}  // namespace pelm_agent::ui
