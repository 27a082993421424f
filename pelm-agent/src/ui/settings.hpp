// The settings window as the launcher's "Settings…" entry uses it: created
// on first use, then shown again on every press.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pelm-base/src/expected.hpp"

namespace pelm_agent::ui {

class SettingsWindow {
 public:
  virtual ~SettingsWindow() = default;
  virtual void show() = 0;
};

using SettingsWindowFactory =
    std::function<std::expected<std::unique_ptr<SettingsWindow>, std::string>()>;

// The installed toolkit's settings window (Toolkit, toolkit.hpp), created on the
// UI thread of a process whose toolkit is up.
SettingsWindowFactory default_settings_window_factory();

}  // namespace pelm_agent::ui
