// AgentRegistrationWindow: the registration window over Qt Quick, behind the
// toolkit-free RegistrationWindow interface.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "pelm-agent/src/ui/registration_window.hpp"
#include "pelm-base/src/expected.hpp"

class QQuickWindow;

namespace pelm_agent::ui {

class QmlWindow;
class SignalRelay;

class AgentRegistrationWindow final : public RegistrationWindow {
 public:
  // UI thread, after the toolkit is started. The window is hidden, in stage 0
  // with its form panel. Fails with the toolkit's error text.
  static std::expected<std::unique_ptr<AgentRegistrationWindow>, std::string> create();

  ~AgentRegistrationWindow() override;
  AgentRegistrationWindow(const AgentRegistrationWindow&) = delete;
  AgentRegistrationWindow& operator=(const AgentRegistrationWindow&) = delete;

  QQuickWindow* window() const;

  void set_stage(std::int32_t value) override;
  void set_gateway_url(const std::string& value) override;
  void set_gateway_locked(bool value) override;
  void set_token_locked(bool value) override;
  void set_error_message(const std::string& value) override;
  void set_agent_register_id(const std::string& value) override;
  void set_expires_at(const std::string& value) override;
  void set_agent_version(const std::string& value) override;

  std::int32_t stage() const;
  std::string gateway_url() const;
  std::string error_message() const;

  std::expected<void, std::string> show() override;
  void hide() override;
  void set_callbacks(RegistrationCallbacks callbacks) override;
  void set_close_requested(std::function<CloseAnswer()> handler) override;

 private:
  AgentRegistrationWindow(std::unique_ptr<QmlWindow> host, SignalRelay* register_with_token,
                          SignalRelay* request_agent_id);
  std::unique_ptr<QmlWindow> host_;
  SignalRelay* register_with_token_;
  SignalRelay* request_agent_id_;
};

}  // namespace pelm_agent::ui
