#include "pelm-agent/src/ui/launcher_window/agent_launcher_window.hpp"

#include <QGuiApplication>
#include <QMetaObject>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QVariant>
#include <QVariantList>
#include <QVariantMap>
#include <utility>

#include "pelm-agent/src/ui/launcher_window/launcher_support.hpp"
#include "pelm-agent/src/ui/qt/qt_support.hpp"

namespace pelm_agent::ui {

struct AgentLauncherWindow::Impl {
  QQmlEngine engine;
  QQuickWindow* root = nullptr;
  CallbackBridge bridge;
  CloseFilter close_filter;
  std::vector<LauncherConnection> rows;

  ~Impl() { delete root; }

  void set(const char* name, const QVariant& value) {
    if (root->property(name) == value) return;
    root->setProperty(name, value);
  }
  void set(const char* name, const std::string& value) {
    set(name, QVariant(QString::fromStdString(value)));
  }
};

namespace {

// Window signal and the bridge slot that serves it.
struct SignalRoute {
  const char* signal;
  const char* slot;
};

constexpr SignalRoute kRoutes[] = {
    {SIGNAL(disconnect(QString)), SLOT(on_disconnect(QString))},
    {SIGNAL(set_password_editor_open(bool)), SLOT(on_set_password_editor_open(bool))},
    {SIGNAL(install()), SLOT(on_install())},
    {SIGNAL(join_with_token(QString)), SLOT(on_join_with_token(QString))},
    {SIGNAL(open_accessibility_settings()), SLOT(on_open_accessibility_settings())},
    {SIGNAL(open_screen_recording_settings()), SLOT(on_open_screen_recording_settings())},
    {SIGNAL(open_settings()), SLOT(on_open_settings())},
    {SIGNAL(accept_prompt()), SLOT(on_accept_prompt())},
    {SIGNAL(decline_prompt()), SLOT(on_decline_prompt())},
    {SIGNAL(request_accessibility()), SLOT(on_request_accessibility())},
    {SIGNAL(request_screen_recording()), SLOT(on_request_screen_recording())},
    {SIGNAL(set_unattended(QString)), SLOT(on_set_unattended(QString))},
};

const QUrl kWindowUrl(QStringLiteral("qrc:/zedeviv/launcher/AgentLauncherWindow.qml"));

}  // namespace

std::expected<std::unique_ptr<AgentLauncherWindow>, std::string> AgentLauncherWindow::create() {
  if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    return std::unexpected(std::string("the UI toolkit is not started"));
  }
  auto impl = std::make_unique<Impl>();
  QQmlComponent component(&impl->engine, kWindowUrl, QQmlComponent::PreferSynchronous);
  if (component.isError()) return std::unexpected(component.errorString().toStdString());
  QObject* object = component.beginCreate(impl->engine.rootContext());
  if (!object) return std::unexpected(component.errorString().toStdString());
  // No platform here has a menu bar of the application's own: the Edit menu
  // shows inside the window.
  object->setProperty("native_menu_bar", false);
  component.completeCreate();
  auto* window = qobject_cast<QQuickWindow*>(object);
  if (!window) {
    delete object;
    return std::unexpected(std::string("the launcher window description is not a window"));
  }
  impl->root = window;
  for (const auto& route : kRoutes) {
    if (!QObject::connect(window, route.signal, &impl->bridge, route.slot)) {
      return std::unexpected("the launcher window lacks the callback " +
                             std::string(route.signal + 1));
    }
  }
  window->installEventFilter(&impl->close_filter);
  return std::unique_ptr<AgentLauncherWindow>(new AgentLauncherWindow(std::move(impl)));
}

AgentLauncherWindow::AgentLauncherWindow(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AgentLauncherWindow::~AgentLauncherWindow() = default;

QQuickWindow* AgentLauncherWindow::window() const { return impl_->root; }

void AgentLauncherWindow::set_computer_id(const std::string& v) { impl_->set("computer_id", v); }
void AgentLauncherWindow::set_version(const std::string& v) { impl_->set("version", v); }
void AgentLauncherWindow::set_status_line(const std::string& v) { impl_->set("status_line", v); }
void AgentLauncherWindow::set_update_notice(const std::string& v) {
  impl_->set("update_notice", v);
}
void AgentLauncherWindow::set_online(bool v) { impl_->set("online", v); }
void AgentLauncherWindow::set_install_available(bool v) { impl_->set("install_available", v); }
void AgentLauncherWindow::set_installing(bool v) { impl_->set("installing", v); }
void AgentLauncherWindow::set_install_message(const std::string& v) {
  impl_->set("install_message", v);
}
void AgentLauncherWindow::set_join_available(bool v) { impl_->set("join_available", v); }
void AgentLauncherWindow::set_joining(bool v) { impl_->set("joining", v); }
void AgentLauncherWindow::set_join_token_locked(bool v) { impl_->set("join_token_locked", v); }
void AgentLauncherWindow::set_join_message(const std::string& v) { impl_->set("join_message", v); }
void AgentLauncherWindow::set_unattended_available(bool v) {
  impl_->set("unattended_available", v);
}
void AgentLauncherWindow::set_unattended_enabled(bool v) { impl_->set("unattended_enabled", v); }
void AgentLauncherWindow::set_unattended_pending(bool v) { impl_->set("unattended_pending", v); }
void AgentLauncherWindow::set_password_editor_open(bool v) {
  impl_->set("password_editor_open", v);
}
void AgentLauncherWindow::set_unattended_message(const std::string& v) {
  impl_->set("unattended_message", v);
}
void AgentLauncherWindow::set_permissions_required(bool v) {
  impl_->set("permissions_required", v);
}
void AgentLauncherWindow::set_has_screen_recording(bool v) {
  impl_->set("has_screen_recording", v);
}
void AgentLauncherWindow::set_has_accessibility(bool v) { impl_->set("has_accessibility", v); }
void AgentLauncherWindow::set_service_connected(bool v) { impl_->set("service_connected", v); }
void AgentLauncherWindow::set_prompt_kind(std::int32_t v) { impl_->set("prompt_kind", v); }
void AgentLauncherWindow::set_prompt_title(const std::string& v) { impl_->set("prompt_title", v); }
void AgentLauncherWindow::set_prompt_message(const std::string& v) {
  impl_->set("prompt_message", v);
}
void AgentLauncherWindow::set_prompt_seconds_left(std::int32_t v) {
  impl_->set("prompt_seconds_left", v);
}

void AgentLauncherWindow::set_connections(std::vector<LauncherConnection> rows) {
  // The rows come by value, so equal rows stand for the model already set:
  // they change nothing. Other rows are a new model and rebuild the rows.
  if (rows == impl_->rows && impl_->root->property("connections").isValid()) return;
  QVariantList list;
  list.reserve(static_cast<qsizetype>(rows.size()));
  for (const auto& row : rows) {
    QVariantMap item;
    item.insert(QStringLiteral("connection_id"), QString::fromStdString(row.connection_id));
    item.insert(QStringLiteral("label"), QString::fromStdString(row.label));
    list.push_back(item);
  }
  impl_->rows = std::move(rows);
  impl_->root->setProperty("connections", QVariant::fromValue(list));
}

std::int32_t AgentLauncherWindow::prompt_kind() const {
  return impl_->root->property("prompt_kind").toInt();
}

std::vector<LauncherConnection> AgentLauncherWindow::connections() const { return impl_->rows; }

bool AgentLauncherWindow::visible() const { return impl_->root->isVisible(); }

void AgentLauncherWindow::show() { impl_->root->show(); }
void AgentLauncherWindow::hide() { impl_->root->hide(); }
void AgentLauncherWindow::raise() {
  impl_->root->show();
  impl_->root->raise();
  impl_->root->requestActivate();
}
void AgentLauncherWindow::request_redraw() { impl_->root->update(); }

void AgentLauncherWindow::set_callbacks(LauncherCallbacks callbacks) {
  impl_->bridge.callbacks = std::move(callbacks);
}

void AgentLauncherWindow::set_close_requested(std::function<CloseAnswer()> handler) {
  impl_->close_filter.handler = std::move(handler);
}

void AgentLauncherWindow::copy_computer_id() {
  QMetaObject::invokeMethod(impl_->root, "copy_computer_id");
}

void set_spinner_tick_for_tests(std::optional<std::int64_t> tick_ms) {
  if (auto* clock = shared_spinner_clock()) clock->set_fixed(tick_ms);
}

}  // namespace pelm_agent::ui
