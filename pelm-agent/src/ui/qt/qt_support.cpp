#include "pelm-agent/src/ui/qt/qt_support.hpp"

#include <QEvent>
#include <QTextBoundaryFinder>
#include <QWindow>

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
