// The System Permissions window as the permissions controller drives it.
// Everything here belongs to the UI thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "pelm-agent/src/ui/launcher_window.hpp"
#include "pelm-agent/src/ui/ui_loop.hpp"
#include "pelm-base/src/expected.hpp"

namespace pelm_agent::ui {

struct PermissionsCallbacks {
  std::function<void()> request_screen_recording;
  std::function<void()> request_accessibility;
  std::function<void()> open_screen_recording_settings;
  std::function<void()> open_accessibility_settings;
  std::function<void()> later;
};

class PermissionsWindow {
 public:
  virtual ~PermissionsWindow() = default;
  virtual void set_status_known(bool value) = 0;
  virtual void set_screen_recording_granted(bool value) = 0;
  virtual void set_accessibility_granted(bool value) = 0;
  // Whether accessibility queries are answered, beside the input that
  // set_accessibility_granted shows.
  virtual void set_accessibility_queries_allowed(bool value) = 0;
  virtual void set_status_text(const std::string& value) = 0;
  virtual void show() = 0;
  virtual void hide() = 0;
  virtual void request_redraw() = 0;
  virtual void set_callbacks(PermissionsCallbacks callbacks) = 0;
  virtual void set_close_requested(std::function<CloseAnswer()> handler) = 0;
};

struct PermissionsUi {
  std::unique_ptr<UiLoop> loop;
  std::unique_ptr<PermissionsWindow> window;
};

using PermissionsUiFactory = std::function<std::expected<PermissionsUi, std::string>()>;

}  // namespace pelm_agent::ui
