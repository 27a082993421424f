// The toolkit's UI loop as the controllers use it, and the display check
// that keeps the toolkit from ending the process without a display.
#include <QTimer>
#include <cstdlib>
#include <optional>
#include <thread>

#include "pelm-agent/src/ui/launcher_window/launcher_ui_factory.hpp"
#include "pelm-agent/src/ui/qt/qt_platform.hpp"
#include "pelm-agent/tests/launcher_window/window_fixture.hpp"

namespace pelm_agent::ui::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Sets environment variables for one scope and puts the old values back.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(LauncherDisplayCheck, RefusesPlatformsWithoutTheirDisplay) {
  const struct {
    const char* platform;
    const char* display;
    const char* wayland;
    const char* error;  // null: a window can be opened
  } cases[] = {
      {"offscreen", nullptr, nullptr, nullptr},
      {"minimal", nullptr, nullptr, nullptr},
      {"xcb", nullptr, nullptr, "DISPLAY is not set"},
      {nullptr, nullptr, nullptr, "DISPLAY is not set"},
      {"xcb", ":987", nullptr, "cannot connect to the X display :987"},
      {"wayland", ":1", nullptr, "WAYLAND_DISPLAY is not set"},
      {"wayland", nullptr, "wayland-0", nullptr},
  };
  for (const auto& c : cases) {
    ScopedEnv platform("QT_QPA_PLATFORM", c.platform);
    ScopedEnv display("DISPLAY", c.display);
    ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
    const auto result = check_display();
    const std::string label = std::string(c.platform ? c.platform : "(default)") + " " +
                              (c.display ? c.display : "") + " " + (c.wayland ? c.wayland : "");
    if (c.error) {
      ASSERT_FALSE(result.has_value()) << label;
      EXPECT_THAT(result.error(), HasSubstr(c.error)) << label;
    } else {
      EXPECT_TRUE(result.has_value()) << label << ": " << result.error();
    }
  }
}

class LauncherUiLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto ui = create_launcher_ui();
    ASSERT_TRUE(ui.has_value()) << ui.error();
    ui_ = std::move(*ui);
  }
  LauncherUi ui_;
};

TEST_F(LauncherUiLoopTest, CreatesAHiddenWindowAtItsInitialState) {
  ASSERT_NE(ui_.window, nullptr);
  EXPECT_FALSE(ui_.window->visible());
  EXPECT_EQ(ui_.window->prompt_kind(), 0);
  EXPECT_TRUE(ui_.loop->on_ui_thread());
}

TEST_F(LauncherUiLoopTest, PostsRunInOrderOnTheUiThreadUntilQuit) {
  std::vector<std::string> ran;
  bool all_on_ui_thread = true;
  std::thread other([&] {
    EXPECT_FALSE(ui_.loop->on_ui_thread());
    for (int i = 0; i < 3; ++i) {
      EXPECT_TRUE(ui_.loop->post([&, i] {
        ran.push_back("task " + std::to_string(i));
        all_on_ui_thread = all_on_ui_thread && ui_.loop->on_ui_thread();
      }));
    }
    ui_.loop->post([&] { ui_.loop->quit(); });
  });
  EXPECT_TRUE(ui_.loop->run().has_value());
  other.join();
  EXPECT_THAT(ran, ElementsAre("task 0", "task 1", "task 2"));
  EXPECT_TRUE(all_on_ui_thread);
  EXPECT_FALSE(ui_.loop->post([] {}));
}

TEST_F(LauncherUiLoopTest, TimerTicksUntilStopped) {
  int ticks = 0;
  ui_.loop->start_timer(std::chrono::milliseconds(1), [&] {
    if (++ticks == 3) {
      ui_.loop->stop_timer();
      ui_.loop->quit();
    }
  });
  EXPECT_TRUE(ui_.loop->run().has_value());
  EXPECT_EQ(ticks, 3);
}

// A window that was shown keeps its platform window when hidden, and every
// close of ours only hides: the loop's quit must end the loop all the same,
// whether the window is hidden again or still on screen.
TEST_F(LauncherUiLoopTest, QuitEndsTheLoopOnceAWindowWasShown) {
  for (const bool hide_again : {true, false}) {
    SCOPED_TRACE(hide_again ? "shown, then hidden" : "still shown");
    auto ui = create_launcher_ui();
    ASSERT_TRUE(ui.has_value()) << ui.error();
    int closes = 0;
    ui->window->set_close_requested([&] {
      ++closes;
      return hide_again ? CloseAnswer::hide : CloseAnswer::keep_shown;
    });
    ui->window->show();
    QCoreApplication::processEvents();
    ASSERT_TRUE(ui->window->visible());
    if (hide_again) {
      ui->window->hide();
      QCoreApplication::processEvents();
      ASSERT_FALSE(ui->window->visible());
    }
    // Ends a loop whose quit was dropped, so that the test can say so.
    bool dropped = false;
    QTimer watchdog;
    watchdog.setSingleShot(true);
    QObject::connect(&watchdog, &QTimer::timeout, [&] {
      dropped = true;
      QCoreApplication::exit(1);
    });
    watchdog.start(5000);
    ASSERT_TRUE(ui->loop->post([&] { ui->loop->quit(); }));
    EXPECT_TRUE(ui->loop->run().has_value());
    EXPECT_FALSE(dropped) << "the quit was dropped; the process would stay";
    EXPECT_EQ(closes, 0) << "the quit asked the window to close";
    EXPECT_EQ(ui->window->visible(), !hide_again);
  }
}

// A loop that ends otherwise than by our quit says so, for the role to log.
TEST_F(LauncherUiLoopTest, ALoopThatEndsOtherwiseThanByQuitSaysHow) {
  ASSERT_TRUE(ui_.loop->post([] { QCoreApplication::exit(3); }));
  auto ran = ui_.loop->run();
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), "the event loop ended with status 3");
  EXPECT_FALSE(ui_.loop->post([] {}));
}

TEST_F(LauncherUiLoopTest, RunReturnsAtOnceWhenQuitCameFirst) {
  ui_.loop->quit();
  EXPECT_TRUE(ui_.loop->run().has_value());
  EXPECT_FALSE(ui_.loop->post([] {}));
  QCoreApplication::processEvents();
}

}  // namespace
}  // namespace pelm_agent::ui::testing
