// Qt objects behind the launcher window description that only it has: the
// bridge from its signals to the controller's callbacks. Included only by
// the window's own sources and tests.
#pragma once

#include <QObject>
#include <QString>

#include "pelm-agent/src/ui/launcher_window.hpp"

namespace pelm_agent::ui {

// Receives the window description's signals and calls the registered
// handler, if any.
class CallbackBridge : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  LauncherCallbacks callbacks;

 public slots:
  void on_disconnect(const QString& connection_id);
  void on_set_password_editor_open(bool open);
  void on_install();
  void on_join_with_token(const QString& token);
  void on_open_accessibility_settings();
  void on_open_screen_recording_settings();
  void on_open_settings();
  void on_accept_prompt();
  void on_decline_prompt();
  void on_request_accessibility();
  void on_request_screen_recording();
  void on_set_unattended(const QString& password);
};

}  // namespace pelm_agent::ui
