// The registration window as the registration controller drives it.
// Everything here belongs to the UI thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pelm-agent/src/ui/launcher_window.hpp"
#include "pelm-agent/src/ui/ui_loop.hpp"
#include "pelm-base/src/expected.hpp"

namespace pelm_agent::ui {

struct RegistrationCallbacks {
  std::function<void(const std::string& gateway_url, const std::string& token)> register_with_token;
  std::function<void(const std::string& gateway_url)> request_agent_id;
};

class RegistrationWindow {
 public:
  virtual ~RegistrationWindow() = default;
  // 0 the registration form, 1 registering, 2 approve the one-time Agent ID.
  virtual void set_stage(std::int32_t value) = 0;
  virtual void set_gateway_url(const std::string& value) = 0;
  virtual void set_gateway_locked(bool value) = 0;
  virtual void set_token_locked(bool value) = 0;
  virtual void set_error_message(const std::string& value) = 0;
  virtual void set_agent_register_id(const std::string& value) = 0;
  virtual void set_expires_at(const std::string& value) = 0;
  virtual void set_agent_version(const std::string& value) = 0;
  // False with the toolkit's error text when the window could not be shown.
  virtual std::expected<void, std::string> show() = 0;
  virtual void hide() = 0;
  virtual void set_callbacks(RegistrationCallbacks callbacks) = 0;
  virtual void set_close_requested(std::function<CloseAnswer()> handler) = 0;
};

struct RegistrationUi {
  std::unique_ptr<UiLoop> loop;
  std::unique_ptr<RegistrationWindow> window;
};

using RegistrationUiFactory = std::function<std::expected<RegistrationUi, std::string>()>;

}  // namespace pelm_agent::ui
