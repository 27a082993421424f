// The host of one window description: its engine, its toolkit window, the
// relays from its signals to C++ handlers and the close-request filter.
// Included only by the windows' own sources and tests.
#pragma once

#include <QObject>
#include <QQmlEngine>
#include <QString>
#include <QVariant>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "pelm-agent/src/ui/qt/qt_support.hpp"
#include "pelm-base/src/expected.hpp"

class QQuickWindow;

namespace pelm_agent::ui {

// One signal of the description to one handler; an empty handler does
// nothing. The handler is copied before it runs, so that it may replace
// itself.
class SignalRelay : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  std::function<void()> on_none;
  std::function<void(const std::string&)> on_one;
  std::function<void(const std::string&, const std::string&)> on_two;

 public slots:
  void none();
  void one(const QString& a);
  void two(const QString& a, const QString& b);
};

class QmlWindow {
 public:
  // UI thread, toolkit started. Builds the description "<file>" of the
  // windows' resources; the window is hidden.
  static std::expected<std::unique_ptr<QmlWindow>, std::string> load(std::string_view file);
  ~QmlWindow();
  QmlWindow(const QmlWindow&) = delete;
  QmlWindow& operator=(const QmlWindow&) = delete;

  QQuickWindow* window() const { return root_; }

  // Writes a property; a value equal to the current one changes nothing.
  void set(const char* name, const QVariant& value);
  void set(const char* name, const std::string& value);
  QVariant get(const char* name) const;

  // Connects the description's signal (for example "later()" or
  // "request_agent_id(QString)") to a new relay, whose handlers the caller
  // fills. Fails when the description lacks the signal.
  std::expected<SignalRelay*, std::string> relay(const char* signature);

  void set_close_handler(std::function<CloseAnswer()> handler);

 private:
  QmlWindow() = default;
  QQmlEngine engine_;
  QQuickWindow* root_ = nullptr;
  CloseFilter close_filter_;
  std::vector<std::unique_ptr<SignalRelay>> relays_;
};

}  // namespace pelm_agent::ui
