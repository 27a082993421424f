// AgentSettingsWindow: the local settings view over Qt Quick. It has no
// properties or callbacks; its owner only shows it. The person's close
// request hides it, so that closing it never ends the event loop of the
// process that owns it (the launcher's) as closing its last window would.
#pragma once

#include <memory>
#include <string>

#include "pelm-agent/src/ui/settings.hpp"
#include "pelm-base/src/expected.hpp"

class QQuickWindow;

namespace pelm_agent::ui {

class QmlWindow;

class AgentSettingsWindow final : public SettingsWindow {
 public:
  // UI thread, after the toolkit is started. Hidden, on the General page.
  static std::expected<std::unique_ptr<AgentSettingsWindow>, std::string> create();

  ~AgentSettingsWindow() override;
  AgentSettingsWindow(const AgentSettingsWindow&) = delete;
  AgentSettingsWindow& operator=(const AgentSettingsWindow&) = delete;

  QQuickWindow* window() const;

  // Shows the window and brings it to the front.
  void show() override;
  void hide();

 private:
  explicit AgentSettingsWindow(std::unique_ptr<QmlWindow> host);
  std::unique_ptr<QmlWindow> host_;
};

}  // namespace pelm_agent::ui
