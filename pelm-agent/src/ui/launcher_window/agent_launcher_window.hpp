// AgentLauncherWindow: the launcher window over Qt Quick, behind the
// toolkit-free LauncherWindow interface. Only a forward declaration of the
// toolkit window appears here.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "pelm-agent/src/ui/launcher_window.hpp"
#include "pelm-base/src/expected.hpp"

class QQuickWindow;

namespace pelm_agent::ui {

class AgentLauncherWindow final : public LauncherWindow {
 public:
  // UI thread, after the toolkit's platform is up (see qt_platform.hpp or
  // create_launcher_ui). Builds the window description; the window is not
  // shown. Fails with the toolkit's error text.
  static std::expected<std::unique_ptr<AgentLauncherWindow>, std::string> create();

  ~AgentLauncherWindow() override;
  AgentLauncherWindow(const AgentLauncherWindow&) = delete;
  AgentLauncherWindow& operator=(const AgentLauncherWindow&) = delete;

  // The toolkit window that shows this component.
  QQuickWindow* window() const;

  void set_computer_id(const std::string& value) override;
  void set_version(const std::string& value) override;
  void set_status_line(const std::string& value) override;
  void set_update_notice(const std::string& value) override;
  void set_online(bool value) override;
  void set_install_available(bool value) override;
  void set_installing(bool value) override;
  void set_install_message(const std::string& value) override;
  void set_join_available(bool value) override;
  void set_joining(bool value) override;
  void set_join_token_locked(bool value) override;
  void set_join_message(const std::string& value) override;
  void set_unattended_available(bool value) override;
  void set_unattended_enabled(bool value) override;
  void set_unattended_pending(bool value) override;
  void set_password_editor_open(bool value) override;
  void set_unattended_message(const std::string& value) override;
  void set_permissions_required(bool value) override;
  void set_has_screen_recording(bool value) override;
  void set_has_accessibility(bool value) override;
  void set_service_connected(bool value) override;
  void set_prompt_kind(std::int32_t value) override;
  void set_prompt_title(const std::string& value) override;
  void set_prompt_message(const std::string& value) override;
  void set_prompt_seconds_left(std::int32_t value) override;
  void set_connections(std::vector<LauncherConnection> rows) override;

  std::int32_t prompt_kind() const override;
  std::vector<LauncherConnection> connections() const override;
  bool visible() const override;

  void show() override;
  void hide() override;
  void raise() override;
  void request_redraw() override;

  void set_callbacks(LauncherCallbacks callbacks) override;
  void set_close_requested(std::function<CloseAnswer()> handler) override;

  // Runs the window function `copy_computer_id` (as the Copy button and the
  // menu entry do).
  void copy_computer_id();

  struct Impl;

 private:
  explicit AgentLauncherWindow(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Tests: holds every busy spinner at `tick_ms` of the animation clock, or
// lets the clock run again with nullopt.
void set_spinner_tick_for_tests(std::optional<std::int64_t> tick_ms);

}  // namespace pelm_agent::ui
