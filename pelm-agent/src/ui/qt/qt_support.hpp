// Qt objects that the descriptions of every window of a window process
// share: the helpers their QML calls, the shared spinner clock, and the
// filter that hands the person's close request to the controller.
#pragma once

#include <QAbstractAnimation>
#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

#include "pelm-agent/src/ui/launcher_window.hpp"

namespace pelm_agent::ui {

// Singleton "LauncherSupport" of the module ZedeVIV.Launcher.
class LauncherSupport : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  // User-perceived characters (extended grapheme clusters), not bytes or
  // code points.
  Q_INVOKABLE int grapheme_count(const QString& text) const;
};

class SpinnerClock;

// Drives the clock from the toolkit's animation timer, once per frame.
class SpinnerTicker : public QAbstractAnimation {
 public:
  explicit SpinnerTicker(SpinnerClock* clock);
  int duration() const override { return -1; }

 protected:
  void updateCurrentTime(int) override;

 private:
  SpinnerClock* clock_;
};

// Singleton "SpinnerClock": one millisecond tick for every spinner, so that
// all of them show the same angle. It runs while at least one spinner exists.
class SpinnerClock : public QObject {
  Q_OBJECT
  Q_PROPERTY(qint64 tick READ tick NOTIFY tickChanged)
 public:
  explicit SpinnerClock(QObject* parent = nullptr);
  qint64 tick() const { return tick_; }
  Q_INVOKABLE void acquire();
  Q_INVOKABLE void release();
  void advance();
  void set_fixed(std::optional<qint64> tick_ms);
  int users() const { return users_; }

 signals:
  void tickChanged();

 private:
  void set_tick(qint64 value);
  QElapsedTimer since_start_;
  SpinnerTicker ticker_;
  std::optional<qint64> fixed_;
  qint64 tick_ = 0;
  int users_ = 0;
};

// The clock the spinners of this process share (null before the toolkit is
// started).
SpinnerClock* shared_spinner_clock();

// The person's close request goes to the launcher's handler, which keeps the
// window or hides it; without a handler the window hides.
class CloseFilter : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  std::function<CloseAnswer()> handler;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override;
};

}  // namespace pelm_agent::ui
