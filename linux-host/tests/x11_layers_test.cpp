// The X11 stand-ins against a private Xvfb: XRandR displays, XTest input
// (the pointer moves, keys reach a window) and the host permission store.
// Skipped when Xvfb cannot be started (a failure when CI is set).
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "linux-host/desktop/event_poster.hpp"
#include "linux-host/desktop/permissions.hpp"
#include "linux-host/facilities/logind/session_facts.hpp"
#include "linux-host/facilities/x11/displays.hpp"
#include "linux-host/facilities/x11/xtest_poster.hpp"
#include "linux-host/session/chooser.hpp"
#include "linux-host/test_doubles/xvfb.hpp"
#include "pelm-base/tests/support/skip_or_fail.hpp"
// Xlib last: its macros clash with other headers.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

using namespace std::chrono_literals;
using linux_host::display::testing::DisplayEnv;
using linux_host::display::testing::XvfbServer;

class OnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server_ = XvfbServer::start(800, 600, &why);
    if (!server_) PELM_SKIP_OR_FAIL_UNDER_CI() << "no X server for the test: " << why;
    env_.emplace(server_->display_name());
  }
  void TearDown() override {
    env_.reset();
    server_.reset();
  }
  std::optional<XvfbServer> server_;
  std::optional<DisplayEnv> env_;
};

TEST_F(OnXvfb, MonitorsAreTheDisplays) {
  linux_host::display::X11Displays displays(server_->display_name());
  const auto one = displays.active_displays();
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(displays.main_display(), one[0]);
  EXPECT_EQ(displays.bounds(one[0]), (linux_host::display::Rect{0, 0, 800, 600}));
  EXPECT_FALSE(displays.is_active(0));
  EXPECT_EQ(displays.bounds(12345), linux_host::display::Rect{});

  ASSERT_TRUE(server_->run({"xrandr", "--setmonitor", "left", "400/100x600/150+0+0", "none"}));
  ASSERT_TRUE(server_->run({"xrandr", "--setmonitor", "right", "400/100x600/150+400+0", "none"}));
  ASSERT_TRUE(server_->run({"xrandr", "--output", "screen", "--primary"}));
  const auto three = displays.active_displays();
  ASSERT_EQ(three.size(), 3u);
  EXPECT_EQ(three[0], one[0]) << "the primary monitor is the main display, listed first";
  const auto monitors = displays.monitors();
  bool found_right = false;
  for (const auto& m : monitors) {
    if (m.rect == linux_host::display::Rect{400, 0, 400, 600}) {
      found_right = true;
      EXPECT_TRUE(displays.is_active(m.id));
    }
  }
  EXPECT_TRUE(found_right);
}

TEST_F(OnXvfb, ALostServerReadsAsNoDisplays) {
  // A server of its own, on a number that no other test's server takes once
  // this one is gone.
  std::string why;
  server_ = XvfbServer::start_apart(800, 600, &why);
  ASSERT_TRUE(server_) << why;
  linux_host::display::X11Displays displays(server_->display_name());
  ASSERT_EQ(displays.active_displays().size(), 1u);
  server_.reset();
  EXPECT_TRUE(displays.active_displays().empty());
  EXPECT_EQ(displays.main_display(), 0u);
}

TEST_F(OnXvfb, XTestMovesThePointerAndTypesIntoAWindow) {
  linux_host::input::XTestPoster poster(server_->display_name());
  ASSERT_TRUE(poster.available());
  Display* dpy = XOpenDisplay(server_->display_name().c_str());
  ASSERT_NE(dpy, nullptr);
  const Window root = DefaultRootWindow(dpy);

  ASSERT_TRUE(poster.post_mouse(linux_host::input::kMouseMoved, 123.4, 456.6, 0, 0));
  Window r = 0, child = 0;
  int rx = 0, ry = 0, wx = 0, wy = 0;
  unsigned mask = 0;
  XQueryPointer(dpy, root, &r, &child, &rx, &ry, &wx, &wy, &mask);
  EXPECT_EQ(rx, 123);
  EXPECT_EQ(ry, 457);

  ASSERT_TRUE(poster.post_mouse(linux_host::input::kLeftMouseDown, 10, 20, 0, 1));
  XQueryPointer(dpy, root, &r, &child, &rx, &ry, &wx, &wy, &mask);
  EXPECT_NE(mask & Button1Mask, 0u) << "the left button is held";
  EXPECT_EQ(rx, 10);
  ASSERT_TRUE(poster.post_mouse(linux_host::input::kLeftMouseUp, 10, 20, 0, 1));
  XQueryPointer(dpy, root, &r, &child, &rx, &ry, &wx, &wy, &mask);
  EXPECT_EQ(mask & Button1Mask, 0u);

  // A window under the pointer with the keyboard focus records key presses.
  const Window w = XCreateSimpleWindow(dpy, root, 0, 0, 200, 200, 0, 0, 0);
  XSelectInput(dpy, w, KeyPressMask | KeyReleaseMask | ButtonPressMask);
  XMapWindow(dpy, w);
  XSync(dpy, False);
  XSetInputFocus(dpy, w, RevertToParent, CurrentTime);
  XSync(dpy, False);
  ASSERT_TRUE(poster.post_key(0, true, 0));  // A
  ASSERT_TRUE(poster.post_key(0, false, 0));
  ASSERT_TRUE(poster.post_key(36, true, 0));  // Return
  ASSERT_TRUE(poster.post_key(36, false, 0));
  EXPECT_FALSE(poster.post_key(10, true, 0)) << "a key code the table does not know";
  ASSERT_TRUE(poster.post_scroll_pixels(80));
  std::vector<KeySym> pressed;
  int wheel_up = 0;
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while ((pressed.size() < 2 || wheel_up < 2) && std::chrono::steady_clock::now() < deadline) {
    while (XPending(dpy) > 0) {
      XEvent e;
      XNextEvent(dpy, &e);
      if (e.type == KeyPress) pressed.push_back(XLookupKeysym(&e.xkey, 0));
      if (e.type == ButtonPress && e.xbutton.button == 4) ++wheel_up;
    }
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(pressed, (std::vector<KeySym>{XK_a, XK_Return}));
  EXPECT_EQ(wheel_up, 2) << "80 pixels are two wheel clicks";
  XCloseDisplay(dpy);
}

TEST(X11Layers, WithoutAServerNothingIsAvailable) {
  DisplayEnv env(":65000");
  linux_host::input::XTestPoster poster;
  EXPECT_FALSE(poster.available());
  EXPECT_FALSE(poster.post_mouse(linux_host::input::kMouseMoved, 1, 1, 0, 0));
  EXPECT_EQ(poster.post_legacy_key(0, true), linux_host::input::kErrorFailure);
  linux_host::display::X11Displays displays;
  EXPECT_TRUE(displays.active_displays().empty());
}

TEST(HostPermissions, TheFileDecidesWhenItIsTrustworthy) {
  char tmpl[] = "/tmp/pelm-perm-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  const auto file = dir / "permissions.json";
  {
    std::ofstream(file) << R"({"screen_recording":"denied","accessibility":"granted",)"
                        << R"("screen_recording_request":"grant","open_url":true})";
  }
  std::filesystem::permissions(file, std::filesystem::perms(0644));
  linux_host::session_facts::HostPermissions store(linux_host::session::desktop_allowance(), file);
  EXPECT_FALSE(store.screen_capture_granted());
  EXPECT_TRUE(store.accessibility_trusted());
  EXPECT_TRUE(store.open_url("x"));
  EXPECT_TRUE(store.request_screen_capture()) << "the request grants";
  EXPECT_TRUE(store.screen_capture_granted()) << "and holds for the process";
  // Writable by others: not trusted, so the defaults apply (no X server
  // here: nothing granted).
  std::filesystem::permissions(file, std::filesystem::perms(0666));
  DisplayEnv env(":65000");
  linux_host::session_facts::HostPermissions untrusted(linux_host::session::desktop_allowance(),
                                                       file);
  EXPECT_FALSE(untrusted.accessibility_trusted());
  EXPECT_FALSE(untrusted.open_url("x"));
  std::filesystem::remove_all(dir);
}

TEST(HostSessionFacts, TheCurrentSessionIsTheListRowOfTheAuditSession) {
  char tmpl[] = "/tmp/pelm-facts-XXXXXX";
  const std::filesystem::path dir = ::mkdtemp(tmpl);
  {
    std::ofstream(dir / "sessionid") << "77\n";
    std::ofstream(dir / "list.json")
        << R"([{"kCGSSessionIDKey":1,"kCGSSessionAuditIDKey":5},)"
        << R"({"kCGSSessionIDKey":2,"kCGSSessionAuditIDKey":77,"kCGSSessionUserIDKey":501}])";
    std::ofstream(dir / "none") << "4294967295";
  }
  std::filesystem::permissions(dir / "list.json", std::filesystem::perms(0644));
  auto list = std::make_shared<linux_host::sessions::FileSessionList>(dir / "list.json");
  linux_host::session_facts::HostSessionFacts facts(list, dir / "sessionid");
  EXPECT_EQ(facts.audit_session(), 77);
  const auto current = facts.current_session();
  ASSERT_TRUE(current);
  EXPECT_EQ(current->at("kCGSSessionIDKey"), linux_host::sessions::RowValue(std::int64_t{2}));
  EXPECT_EQ(facts.session_list()->size(), 2u);
  EXPECT_EQ(facts.effective_uid(), static_cast<std::uint32_t>(::geteuid()));
  linux_host::session_facts::HostSessionFacts unset(list, dir / "none");
  EXPECT_FALSE(unset.audit_session()) << "4294967295 means no audit session";
  EXPECT_FALSE(unset.current_session());
  std::filesystem::remove_all(dir);
}

}  // namespace
