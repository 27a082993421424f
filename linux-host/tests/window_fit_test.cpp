// What a window manager may give for a move or a size (window_fit.hpp): a
// table of requests and outcomes, and an xterm under openbox on a private
// X server, whose size hints the accessibility layer reads and whose sizes
// and places openbox gives as the table says.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "linux-host/facilities/atspi/live_internal.hpp"
#include "linux-host/facilities/atspi/window_fit.hpp"
#include "linux-host/test_doubles/window_managers.hpp"
#include "linux-host/test_doubles/xvfb.hpp"
#include "pelm-base/src/process/process.hpp"
#include "pelm-base/tests/support/skip_or_fail.hpp"

namespace {

namespace fit = linux_host::accessibility::window_fit;
namespace ax = linux_host::accessibility;
namespace live = linux_host::accessibility::live::internal;
namespace process = pelm_base::process;
using namespace std::chrono_literals;

// An xterm's hints in a 6x13 font: cells from a base of 4x4, at least one.
fit::SizeHints terminal() {
  fit::SizeHints h;
  h.has_min = h.has_base = true;
  h.min_width = 10, h.min_height = 17;
  h.base_width = 4, h.base_height = 4;
  h.width_step = 6, h.height_step = 13;
  return h;
}

TEST(WindowFit, ASizeIsTheOneAskedForOrTheNearestTheHintsAllow) {
  fit::SizeHints bounded;
  bounded.has_min = bounded.has_max = true;
  bounded.min_width = 200, bounded.min_height = 100;
  bounded.max_width = 640, bounded.max_height = 480;
  fit::SizeHints none;
  const struct {
    const char* what;
    fit::SizeHints hints;
    ax::Size asked, got;
    bool given;
  } cases[] = {
      {"exactly as asked", none, {500, 420}, {500, 420}, true},
      {"no hints: anything else is not done", none, {500, 420}, {496, 420}, false},
      {"rounded down to whole cells", terminal(), {498, 395}, {496, 394}, true},
      {"rounded up to whole cells", terminal(), {498, 395}, {502, 407}, true},
      {"the size before, a cell or more away", terminal(), {498, 395}, {484, 316}, false},
      {"off the cells", terminal(), {498, 395}, {497, 394}, false},
      {"held at the minimum", terminal(), {5, 5}, {10, 17}, true},
      {"held at the maximum", bounded, {900, 900}, {640, 480}, true},
      {"held at the minimum", bounded, {50, 50}, {200, 100}, true},
      {"below the maximum it is the size asked", bounded, {600, 400}, {640, 480}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit::size_given(c.hints, c.asked, c.got), c.given)
        << c.what << ": " << c.asked.width << "x" << c.asked.height << " gave " << c.got.width
        << "x" << c.got.height;
  }
}

TEST(WindowFit, APlaceOffTheScreenMayBeHeldTowardsIt) {
  const ax::Size screen{1024, 768}, frame{498, 419};
  const struct {
    const char* what;
    ax::Point asked, got;
    bool given;
  } cases[] = {
      {"exactly as asked", {150, 120}, {150, 120}, true},
      {"on the screen: only the place asked", {150, 120}, {151, 120}, false},
      {"beyond the edges, kept partly on", {2000, 1500}, {975, 727}, true},
      {"beyond the edges, kept wholly on", {2000, 1500}, {526, 349}, true},
      {"beyond the edges, left where it was", {2000, 1500}, {150, 120}, false},
      {"beyond the top left, as asked", {-300, -200}, {-300, -200}, true},
      {"beyond the left, kept on", {-300, 40}, {0, 40}, true},
      {"beyond the left, but moved down too", {-300, 40}, {0, 90}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fit::place_given(screen, frame, c.asked, c.got), c.given)
        << c.what << ": " << c.asked.x << "," << c.asked.y << " gave " << c.got.x << "," << c.got.y;
  }
}

// A real xterm under openbox: the layer reads its cells from its hints,
// and what openbox makes of a size and a place it was not given exactly is
// what the read-back takes for done.
TEST(WindowFit, AnXtermUnderOpenboxGetsWhatItsHintsAllow) {
  std::string why;
  auto server = linux_host::display::testing::XvfbServer::start(1024, 768, &why);
  if (!server) PELM_SKIP_OR_FAIL_UNDER_CI() << "no X server for the test: " << why;
  // The layer's own connection opens the display of the environment.
  linux_host::display::testing::DisplayEnv env(server->display_name());
  auto manager = linux_host::display::testing::Openbox::start(server->display_name(), &why);
  if (!manager) PELM_SKIP_OR_FAIL_UNDER_CI() << why;
  if (!std::filesystem::exists("/usr/bin/xterm")) PELM_SKIP_OR_FAIL_UNDER_CI() << "no xterm";
  process::Command cmd("/usr/bin/xterm");
  cmd.args({"-title", "pelm-window-fit", "-geometry", "80x24+100+100"})
      .env("DISPLAY", server->display_name())
      .stdout_mode(process::Stdio::Null)
      .stderr_mode(process::Stdio::Null);
  auto xterm = process::Child::spawn(cmd);
  ASSERT_TRUE(xterm.has_value()) << xterm.error().to_string();

  // Its window, once openbox has framed it.
  std::optional<live::XWindow> window;
  live::XWindowState state;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto windows = live::x_windows()) {
      for (const auto& w : *windows) {
        if (w.pid == xterm->pid()) window = w;
      }
    }
    if (window) state = live::x_window_state(window->id);
    if (window && state.frame[2] > 0) break;
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(window.has_value()) << "xterm's window did not come";
  ASSERT_GT(state.frame[2], 0) << "openbox did not frame the window";
  const fit::SizeHints& hints = state.size_hints;
  ASSERT_TRUE(hints.has_base);
  ASSERT_GT(hints.width_step, 1);
  ASSERT_GT(hints.height_step, 1);
  EXPECT_EQ(state.screen.width, 1024);
  EXPECT_EQ(state.screen.height, 768);
  const ax::Size frame{double(state.frame[0] + state.frame[1]),
                       double(state.frame[2] + state.frame[3])};

  auto settled = [&](auto changed) {
    std::optional<live::XWindow> now;
    const auto until = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < until) {
      for (const auto& w : live::x_windows().value_or(std::vector<live::XWindow>{})) {
        if (w.id == window->id) now = w;
      }
      if (now && changed(*now)) break;
      std::this_thread::sleep_for(50ms);
    }
    return now;
  };

  // A frame of 500x420, off the cells: openbox rounds the client down to them.
  const ax::Size asked{500 - frame.width, 420 - frame.height};
  ASSERT_TRUE(live::x_move_resize(window->id, std::nullopt, asked));
  const ax::Size before = window->bounds.size;
  auto sized = settled([&](const live::XWindow& w) {
    return w.bounds.size.width != before.width || w.bounds.size.height != before.height;
  });
  ASSERT_TRUE(sized.has_value());
  const ax::Size got = sized->bounds.size;
  const long cells_w = (long(asked.width) - hints.base_width) / hints.width_step;
  const long cells_h = (long(asked.height) - hints.base_height) / hints.height_step;
  EXPECT_EQ(got.width, double(hints.base_width + cells_w * hints.width_step));
  EXPECT_EQ(got.height, double(hints.base_height + cells_h * hints.height_step));
  EXPECT_TRUE(got.width != asked.width || got.height != asked.height)
      << "the request fell on the cells: it shows nothing";
  EXPECT_TRUE(fit::size_given(hints, asked, got));

  // A place beyond the screen's bottom right: openbox keeps part of it on.
  const ax::Size outer{got.width + frame.width, got.height + frame.height};
  const ax::Point far{2000, 1500};
  ASSERT_TRUE(live::x_move_resize(window->id, far, std::nullopt));
  const ax::Point from = sized->bounds.origin;
  auto moved = settled([&](const live::XWindow& w) {
    return w.bounds.origin.x != from.x || w.bounds.origin.y != from.y;
  });
  ASSERT_TRUE(moved.has_value());
  const ax::Point corner{moved->bounds.origin.x - double(state.frame[0]),
                         moved->bounds.origin.y - double(state.frame[2])};
  EXPECT_TRUE(corner.x != far.x || corner.y != far.y) << "openbox put it where asked";
  EXPECT_TRUE(fit::place_given(state.screen, outer, far, corner)) << corner.x << "," << corner.y;
  xterm->kill();
  (void)xterm->wait();
}

}  // namespace
