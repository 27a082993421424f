#include "pelm-agent/src/ui/windows/qml_window.hpp"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQuickWindow>
#include <QUrl>
#include <utility>

namespace pelm_agent::ui {

void SignalRelay::none() {
  if (!on_none) return;
  auto copy = on_none;
  copy();
}

void SignalRelay::one(const QString& a) {
  if (!on_one) return;
  auto copy = on_one;
  copy(a.toStdString());
}

void SignalRelay::two(const QString& a, const QString& b) {
  if (!on_two) return;
  auto copy = on_two;
  copy(a.toStdString(), b.toStdString());
}

std::expected<std::unique_ptr<QmlWindow>, std::string> QmlWindow::load(std::string_view file) {
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    return std::unexpected(std::string("the UI toolkit is not started"));
  }
  std::unique_ptr<QmlWindow> host(new QmlWindow());
  const QUrl url(QStringLiteral("qrc:/zedeviv/launcher/") +
                 QString::fromUtf8(file.data(), static_cast<qsizetype>(file.size())));
  QQmlComponent component(&host->engine_, url, QQmlComponent::PreferSynchronous);
  if (component.isError()) return std::unexpected(component.errorString().toStdString());
  QObject* object = component.create(host->engine_.rootContext());
  if (!object) return std::unexpected(component.errorString().toStdString());
  auto* window = qobject_cast<QQuickWindow*>(object);
  if (!window) {
    delete object;
    return std::unexpected(std::string(file) + " does not describe a window");
  }
  host->root_ = window;
  window->installEventFilter(&host->close_filter_);
  return host;
}

QmlWindow::~QmlWindow() {
  // The window goes before the relays and the engine that its bindings use.
  delete root_;
}

void QmlWindow::set(const char* name, const QVariant& value) {
  if (root_->property(name) == value) return;
  root_->setProperty(name, value);
}

void QmlWindow::set(const char* name, const std::string& value) {
  set(name, QVariant(QString::fromStdString(value)));
}

QVariant QmlWindow::get(const char* name) const { return root_->property(name); }

std::expected<SignalRelay*, std::string> QmlWindow::relay(const char* signature) {
  const std::string sig(signature);
  const auto args = sig.substr(sig.find('('));
  const char* slot = args == "()"                  ? SLOT(none())
                     : args == "(QString)"         ? SLOT(one(QString))
                     : args == "(QString,QString)" ? SLOT(two(QString, QString))
                                                   : nullptr;
  if (!slot) return std::unexpected("no relay for the signal " + sig);
  auto relay = std::make_unique<SignalRelay>();
  const std::string signal = "2" + sig;  // what SIGNAL() makes of it
  if (!QObject::connect(root_, signal.c_str(), relay.get(), slot)) {
    return std::unexpected("the window lacks the callback " + sig);
  }
  relays_.push_back(std::move(relay));
  return relays_.back().get();
}

void QmlWindow::set_close_handler(std::function<CloseAnswer()> handler) {
  close_filter_.handler = std::move(handler);
}

}  // namespace pelm_agent::ui
