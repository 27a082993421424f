// The launcher's "Settings…" entry with the real windows: the first use
// creates the settings window, later uses show the same one again.
// The agent's headers come before Qt's: Qt's "emit" keyword would clash with
// the log facade's member of that name.
#include "pelm-agent/src/ui/launcher.hpp"
#include "pelm-agent/src/ui/settings.hpp"
#include "pelm-agent/tests/ui/ui_fakes.hpp"

// Qt from here on.
#include <QCloseEvent>
#include <QGuiApplication>
#include <QWindow>
#include <thread>

#include "pelm-agent/src/ui/launcher_window/agent_launcher_window.hpp"
#include "pelm-agent/tests/windows/windows_fixture.hpp"

namespace pelm_agent::ui::testing {
namespace {

std::vector<QWindow*> settings_windows() {
  std::vector<QWindow*> out;
  for (QWindow* w : QGuiApplication::topLevelWindows()) {
    if (w->title() == "PelmAgent - Settings") out.push_back(w);
  }
  return out;
}

TEST(LauncherSettings, SettingsEntryCreatesOneSettingsWindowAndShowsItAgain) {
  auto platform = std::make_shared<FakePlatform>();
  PlainLoop loop;
  auto handle = std::make_shared<UiHandle>(&loop);
  auto controller = std::make_shared<launcher::Controller>(
      platform, handle,
      launcher::LinkConfig{"/nowhere", "inst", "macos:cgs:257", "gen-1", "launcher", 5000}, false);
  auto created = AgentLauncherWindow::create();
  ASSERT_TRUE(created.has_value()) << created.error();
  QQuickWindow* launcher = (*created)->window();
  std::shared_ptr<LauncherWindow> window = std::move(*created);
  controller->set_window(window, std::this_thread::get_id());
  window->set_callbacks(controller->callbacks(default_settings_window_factory()));
  window->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(launcher));
  ASSERT_TRUE(settings_windows().empty());

  auto press_settings = [&] {
    launcher->requestActivate();
    QTest::keyClick(launcher, Qt::Key_Comma, Qt::ControlModifier);
    QCoreApplication::processEvents();
  };
  press_settings();
  auto first = settings_windows();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0]->isVisible());
  QQuickItem* general = find_item(qobject_cast<QQuickWindow*>(first[0])->contentItem(),
                                  QStringLiteral("GeneralPage"));
  EXPECT_NE(general, nullptr);

  // Closed by the person, then asked for again: the same window, its page
  // state kept.
  first[0]->setProperty("current_page", 2);
  QCloseEvent close;
  QCoreApplication::sendEvent(first[0], &close);
  // Refused and hidden instead, so that the launcher's loop never sees its
  // last window closed.
  EXPECT_FALSE(close.isAccepted());
  QCoreApplication::processEvents();
  EXPECT_FALSE(first[0]->isVisible());
  press_settings();
  auto again = settings_windows();
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0], first[0]);
  EXPECT_TRUE(again[0]->isVisible());
  EXPECT_EQ(again[0]->property("current_page").toInt(), 2);

  controller->stop();
  handle->detach();
  window.reset();
  EXPECT_TRUE(settings_windows().empty());
}

}  // namespace
}  // namespace pelm_agent::ui::testing
