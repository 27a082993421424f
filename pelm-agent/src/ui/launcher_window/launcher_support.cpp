#include "pelm-agent/src/ui/launcher_window/launcher_support.hpp"

#include <QEvent>
#include <QTextBoundaryFinder>
#include <QWindow>
#include <string>
#include <utility>

namespace pelm_agent::ui {

int LauncherSupport::grapheme_count(const QString& text) const {
  QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
  int count = 0;
  while (finder.toNextBoundary() > 0) ++count;
  return count;
}

SpinnerTicker::SpinnerTicker(SpinnerClock* clock) : clock_(clock) {}

void SpinnerTicker::updateCurrentTime(int) { clock_->advance(); }

SpinnerClock::SpinnerClock(QObject* parent) : QObject(parent), ticker_(this) {
  since_start_.start();
}

void SpinnerClock::acquire() {
  if (users_++ == 0 && !fixed_) {
    advance();
    ticker_.start();
  }
}

void SpinnerClock::release() {
  if (users_ > 0 && --users_ == 0) ticker_.stop();
}

void SpinnerClock::advance() { set_tick(fixed_ ? *fixed_ : since_start_.elapsed()); }

void SpinnerClock::set_fixed(std::optional<qint64> tick_ms) {
  fixed_ = tick_ms;
  if (fixed_) {
    ticker_.stop();
  } else if (users_ > 0) {
    ticker_.start();
  }
  advance();
}

void SpinnerClock::set_tick(qint64 value) {
  if (value == tick_) return;
  tick_ = value;
  emit tickChanged();
}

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

bool CloseFilter::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() != QEvent::Close) return QObject::eventFilter(watched, event);
  auto* window = qobject_cast<QWindow*>(watched);
  CloseAnswer answer = CloseAnswer::hide;
  if (handler) {
    auto copy = handler;
    answer = copy();
  }
  // Either way the window object stays: hiding is the most a close does.
  event->ignore();
  if (answer == CloseAnswer::hide && window) window->hide();
  return true;
}

}  // namespace pelm_agent::ui
