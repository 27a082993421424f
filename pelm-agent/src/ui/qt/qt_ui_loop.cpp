#include "pelm-agent/src/ui/qt/qt_ui_loop.hpp"

#include <QGuiApplication>

#include <QCoreApplication>
#include <QThread>
#include <QTimer>
#include <atomic>
#include <string>
#include <utility>

#include "pelm-agent/src/ui/qt/toolkit_state.hpp"

namespace pelm_agent::ui {

namespace {

// The UI loop over Qt's application event loop.
class QtUiLoop final : public UiLoop {
 public:
  explicit QtUiLoop(std::unique_ptr<QGuiApplication> app) : app_(std::move(app)) {}

  ~QtUiLoop() override {
    ended_.store(true);
    timer_.reset();
  }

  bool post(std::function<void()> task) override {
    if (ended_.load()) return false;
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) return false;
    auto run = [task = std::move(task)]() { task(); };
    return QMetaObject::invokeMethod(app, std::move(run), Qt::QueuedConnection);
  }

  bool on_ui_thread() const override {
    QCoreApplication* app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
  }

  void start_timer(std::chrono::milliseconds period, std::function<void()> tick) override {
    timer_ = std::make_unique<QTimer>();
    timer_->setInterval(static_cast<int>(period.count()));
    QObject::connect(timer_.get(), &QTimer::timeout, [tick = std::move(tick)]() { tick(); });
    timer_->start();
  }

  void stop_timer() override { timer_.reset(); }

  std::expected<void, std::string> run() override {
    if (quit_asked_.load()) return {};
    if (QCoreApplication::instance() == nullptr) {
      ended_.store(true);
      return std::unexpected(std::string("the toolkit's application object is gone"));
    }
    // quit() ends the loop with 0; anything else ended it otherwise.
    const int status = QCoreApplication::exec();
    ended_.store(true);
    if (status != 0) {
      return std::unexpected("the event loop ended with status " + std::to_string(status));
    }
    return {};
  }

  // Not QCoreApplication::quit: that first asks every window that was ever
  // shown to close, and our windows refuse closing (a close only hides
  // them), which makes Qt drop the quit and leaves the process running.
  // exit() ends the event loop without asking.
  void quit() override {
    quit_asked_.store(true);
    ended_.store(true);
    if (QCoreApplication* app = QCoreApplication::instance()) {
      QMetaObject::invokeMethod(
          app, [] { QCoreApplication::exit(0); }, Qt::QueuedConnection);
    }
  }

 private:
  // Destroyed last: the windows and timers go before the application.
  std::unique_ptr<QGuiApplication> app_;
  std::unique_ptr<QTimer> timer_;
  std::atomic<bool> quit_asked_{false};
  std::atomic<bool> ended_{false};
};

}  // namespace

std::optional<bool> toolkit_application_active() {
  auto* gui = qobject_cast<QGuiApplication*>(QCoreApplication::instance());
  if (!gui) return std::nullopt;
  if (QThread::currentThread() != gui->thread()) return false;
  return QGuiApplication::applicationState() == Qt::ApplicationActive;
}

std::unique_ptr<UiLoop> create_qt_ui_loop(std::unique_ptr<QGuiApplication> app) {
  return std::make_unique<QtUiLoop>(std::move(app));
}

}  // namespace pelm_agent::ui
