#include "pelm-agent/src/ui/qt/qt_platform.hpp"

#include <QtQml/qqml.h>
#include <QFont>
#include <QJSEngine>
#include <QQmlEngine>
#include <QQuickWindow>
#include <QSGRendererInterface>
#include <cstdlib>
#include <string_view>

#include "pelm-agent/src/ui/qt/qt_support.hpp"
#include "pelm-agent/src/ui/qt/x_display_probe.hpp"

namespace pelm_agent::ui {

namespace {

SpinnerClock* g_spinner_clock = nullptr;

std::string_view env(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string_view(value) : std::string_view();
}

std::expected<void, std::string> check_x_display() {
  const std::string_view display = env("DISPLAY");
  if (display.empty()) {
    return std::unexpected(std::string("no display to open a window on: DISPLAY is not set"));
  }
  if (!x_display_reachable()) {
    return std::unexpected("cannot connect to the X display " + std::string(display));
  }
  return {};
}

// With no platform named, a Wayland session with a compositor socket opens
// its windows through Qt's Wayland plugin.
bool wayland_by_default() {
  if (!env("QT_QPA_PLATFORM").empty() || env("WAYLAND_DISPLAY").empty()) return false;
  return env("XDG_SESSION_TYPE") == "wayland" || env("DISPLAY").empty();
}

}  // namespace

SpinnerClock* shared_spinner_clock() { return g_spinner_clock; }

std::expected<void, std::string> check_display() {
  const std::string_view platform = env("QT_QPA_PLATFORM");
  // Qt reads the first name of a ";"-separated list of platforms.
  const std::string_view first = platform.substr(0, platform.find(';'));
  const std::string_view name = first.substr(0, first.find(':'));
  if (name == "offscreen" || name == "minimal" || name == "vnc") return {};
  if (name == "wayland" || name == "wayland-egl") {
    if (env("WAYLAND_DISPLAY").empty()) {
      return std::unexpected(
          std::string("no display to open a window on: WAYLAND_DISPLAY is not set"));
    }
    return {};
  }
  // Unnamed in a Wayland desktop: the compositor's own protocol, so that
  // the windows open also where it runs no X server.
  if (name.empty() && wayland_by_default()) return {};
  // The default on this platform, and any other named plugin, goes to X.
  return check_x_display();
}

std::expected<std::unique_ptr<QGuiApplication>, std::string> start_toolkit() {
  std::unique_ptr<QGuiApplication> created;
  if (!QCoreApplication::instance()) {
    if (auto ok = check_display(); !ok) return std::unexpected(ok.error());
    // The windows draw with the software scene graph, so they need no GPU.
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    static char name[] = "zedeviv";
    static char platform_option[] = "-platform";
    static char wayland[] = "wayland";
    static char* argv[] = {name, platform_option, wayland, nullptr};
    static int argc = wayland_by_default() ? 3 : 1;
    if (argc == 1) argv[1] = nullptr;
    created = std::make_unique<QGuiApplication>(argc, argv);
  } else if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
    return std::unexpected(std::string("the process has no GUI application object"));
  }

  static bool configured = false;
  if (!configured) {
    configured = true;
    QQuickWindow::setGraphicsApi(QSGRendererInterface::Software);
    // The requested families are not free fonts; these have their metrics
    // (Liberation Sans for the interface) or their role (a monospace face).
    QFont::insertSubstitution(QStringLiteral("Segoe UI"), QStringLiteral("Liberation Sans"));
    QFont::insertSubstitution(QStringLiteral("Consolas"), QStringLiteral("DejaVu Sans Mono"));
    QGuiApplication::setFont(QFont(QStringLiteral("Segoe UI")));
    // One instance of each for the life of the process, shared by every
    // engine (each window has its own), so all spinners show one angle.
    static LauncherSupport* support = new LauncherSupport();
    g_spinner_clock = new SpinnerClock();
    qmlRegisterSingletonType<LauncherSupport>(
        "ZedeVIV.Launcher", 1, 0, "LauncherSupport", [](QQmlEngine*, QJSEngine*) -> QObject* {
          QJSEngine::setObjectOwnership(support, QJSEngine::CppOwnership);
          return support;
        });
    qmlRegisterSingletonType<SpinnerClock>(
        "ZedeVIV.Launcher", 1, 0, "SpinnerClock", [](QQmlEngine*, QJSEngine*) -> QObject* {
          QJSEngine::setObjectOwnership(g_spinner_clock, QJSEngine::CppOwnership);
          return g_spinner_clock;
        });
  }
  return created;
}

}  // namespace pelm_agent::ui
