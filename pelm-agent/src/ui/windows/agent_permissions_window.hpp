// AgentPermissionsWindow: the System Permissions window over Qt Quick,
// behind the toolkit-free PermissionsWindow interface.
#pragma once

#include <memory>
#include <string>

#include "pelm-agent/src/ui/permissions_window.hpp"
#include "pelm-base/src/expected.hpp"

class QQuickWindow;

namespace pelm_agent::ui {

class QmlWindow;

class AgentPermissionsWindow final : public PermissionsWindow {
 public:
  // UI thread, after the toolkit is started. The window is hidden, every
  // property at its initial value. Fails with the toolkit's error text.
  static std::expected<std::unique_ptr<AgentPermissionsWindow>, std::string> create();

  ~AgentPermissionsWindow() override;
  AgentPermissionsWindow(const AgentPermissionsWindow&) = delete;
  AgentPermissionsWindow& operator=(const AgentPermissionsWindow&) = delete;

  QQuickWindow* window() const;

  void set_status_known(bool value) override;
  void set_screen_recording_granted(bool value) override;
  void set_accessibility_granted(bool value) override;
  void set_accessibility_queries_allowed(bool value) override;
  void set_status_text(const std::string& value) override;
  // Screen Recording waits for a restart of the agent (no controller sets it
  // today).
  void set_restart_required(bool value);

  bool status_known() const;
  bool screen_recording_granted() const;
  bool accessibility_granted() const;
  bool restart_required() const;
  std::string status_text() const;

  void show() override;
  void hide() override;
  void request_redraw() override;
  void set_callbacks(PermissionsCallbacks callbacks) override;
  void set_close_requested(std::function<CloseAnswer()> handler) override;

 private:
  struct Relays;
  AgentPermissionsWindow(std::unique_ptr<QmlWindow> host, std::unique_ptr<Relays> relays);
  std::unique_ptr<QmlWindow> host_;
  std::unique_ptr<Relays> relays_;
};

}  // namespace pelm_agent::ui
