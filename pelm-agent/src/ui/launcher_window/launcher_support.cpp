#include "pelm-agent/src/ui/launcher_window/launcher_support.hpp"

#include <string>
#include <utility>

namespace pelm_agent::ui {

namespace {

// A copy of the handler, so that a handler which replaces the table does not
// destroy itself while it runs.
template <typename F, typename... Args>
void fire(const F& handler, Args&&... args) {
  if (!handler) return;
  F copy = handler;
  copy(std::forward<Args>(args)...);
}

}  // namespace

void CallbackBridge::on_disconnect(const QString& connection_id) {
  fire(callbacks.disconnect, connection_id.toStdString());
}
void CallbackBridge::on_set_password_editor_open(bool open) {
  fire(callbacks.set_password_editor_open, open);
}
void CallbackBridge::on_install() { fire(callbacks.install); }
void CallbackBridge::on_join_with_token(const QString& token) {
  fire(callbacks.join_with_token, token.toStdString());
}
void CallbackBridge::on_open_accessibility_settings() {
  fire(callbacks.open_accessibility_settings);
}
void CallbackBridge::on_open_screen_recording_settings() {
  fire(callbacks.open_screen_recording_settings);
}
void CallbackBridge::on_open_settings() { fire(callbacks.open_settings); }
void CallbackBridge::on_accept_prompt() { fire(callbacks.accept_prompt); }
void CallbackBridge::on_decline_prompt() { fire(callbacks.decline_prompt); }
void CallbackBridge::on_request_accessibility() { fire(callbacks.request_accessibility); }
void CallbackBridge::on_request_screen_recording() { fire(callbacks.request_screen_recording); }
void CallbackBridge::on_set_unattended(const QString& password) {
  fire(callbacks.set_unattended, password.toStdString());
}

}  // namespace pelm_agent::ui
