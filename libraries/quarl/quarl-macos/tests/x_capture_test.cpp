// Window screenshots taken from a private X server through the product path
// (the platform capture and the provider's checks), of windows that a small
// X client of the test's own draws with known colours.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/composite.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "libraries/quarl/quarl-macos/src/capture/native_capture.hpp"
#include "libraries/quarl/quarl-macos/src/capture/pixels.hpp"
#include "libraries/quarl/quarl-macos/src/capture/window_capture.hpp"
#include "linux-host/desktop/permissions.hpp"
#include "linux-host/desktop/screen_capture.hpp"
#include "linux-host/facilities/x11/x_capture.hpp"
#include "linux-host/session/chooser.hpp"
#include "linux-host/test_doubles/fixture_permissions.hpp"
#include "linux-host/test_doubles/xvfb.hpp"
#include "pelm-base/tests/support/skip_or_fail.hpp"

namespace sc = linux_host::screen_capture;
namespace qc = quarl_macos::capture;
using linux_host::display::testing::DisplayEnv;
using linux_host::display::testing::XvfbServer;
using quarl_core::provider::WindowCapture;
using quarl_core::provider::WindowCaptureError;

// PrintTo of WindowCaptureError comes from capture_test.cpp.

namespace {

// What the accessibility backend would hand the capture: a window's X id
// and its application's pid.
struct Element {
  std::uint32_t window = 0;
  std::int32_t pid = 0;
};

class TestBridge final : public sc::ElementBridge {
 public:
  std::int32_t window_id(const void* e, std::uint32_t* out) override {
    *out = static_cast<const Element*>(e)->window;
    return sc::kAxSuccess;
  }
  std::int32_t pid(const void* e, std::int32_t* out) override {
    *out = static_cast<const Element*>(e)->pid;
    return sc::kAxSuccess;
  }
  std::int32_t minimized(const void*, sc::MinimizedRead* out) override {
    *out = sc::MinimizedRead::False;
    return sc::kAxSuccess;
  }
  std::int32_t role(const void*) override { return sc::kAxSuccess; }
};

// RGBA of the test pattern at (x, y): four quadrants of plain colours with a
// few bytes that vary per pixel, so that a shifted or mirrored image fails.
std::uint32_t colour(std::uint32_t x, std::uint32_t y, std::uint32_t w, std::uint32_t h) {
  const bool right = x >= w / 2;
  const bool bottom = y >= h / 2;
  std::uint32_t r = right ? 0xF0 : 0x10;
  std::uint32_t g = bottom ? 0xC0 : 0x20;
  std::uint32_t b = (x * 3 + y * 5) & 0xFF;
  return (r << 24) | (g << 16) | (b << 8) | 0xFF;
}

// A small X client: its own connection, windows it draws and changes.
class Client {
 public:
  explicit Client(const std::string& display) {
    c_ = xcb_connect(display.c_str(), nullptr);
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
  }
  ~Client() { xcb_disconnect(c_); }
  bool ok() const { return !xcb_connection_has_error(c_) && screen_; }
  xcb_connection_t* get() { return c_; }
  xcb_window_t root() const { return screen_->root; }

  xcb_atom_t atom(const char* name) {
    auto* r = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t a = r ? r->atom : xcb_atom_t{XCB_ATOM_NONE};
    std::free(r);
    return a;
  }

  // An ordinary depth-24 window filled with `pixel(x, y)` (RGBA), mapped,
  // with _NET_WM_PID set to this process.
  template <class Pixel>
  xcb_window_t window(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h,
                      Pixel pixel) {
    const xcb_window_t id = xcb_generate_id(c_);
    const std::uint32_t values[] = {1};
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, id, root(), x, y, w, h, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen_->root_visual, XCB_CW_OVERRIDE_REDIRECT,
                      values);
    finish(id, 24, w, h, [&](std::uint32_t px, std::uint32_t py) {
      const std::uint32_t p = pixel(px, py);
      return (p >> 8) & 0xFFFFFF;  // 0x00RRGGBB
    });
    return id;
  }

  // A depth-32 window of the ARGB visual, filled with one premultiplied
  // ARGB value.
  std::optional<xcb_window_t> argb_window(std::int16_t x, std::int16_t y, std::uint16_t w,
                                          std::uint16_t h, std::uint32_t argb) {
    xcb_visualid_t visual = 0;
    for (auto d = xcb_screen_allowed_depths_iterator(screen_); d.rem > 0; xcb_depth_next(&d)) {
      if (d.data->depth != 32) continue;
      for (auto v = xcb_depth_visuals_iterator(d.data); v.rem > 0; xcb_visualtype_next(&v)) {
        if (v.data->_class == XCB_VISUAL_CLASS_TRUE_COLOR) visual = v.data->visual_id;
      }
    }
    if (!visual) return std::nullopt;
    const xcb_colormap_t colormap = xcb_generate_id(c_);
    xcb_create_colormap(c_, XCB_COLORMAP_ALLOC_NONE, colormap, root(), visual);
    const xcb_window_t id = xcb_generate_id(c_);
    const std::uint32_t values[] = {0, 0, 1, colormap};
    xcb_create_window(
        c_, 32, id, root(), x, y, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, visual,
        XCB_CW_BACK_PIXEL | XCB_CW_BORDER_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_COLORMAP,
        values);
    finish(id, 32, w, h, [&](std::uint32_t, std::uint32_t) { return argb; });
    return id;
  }

  void destroy(xcb_window_t w) {
    xcb_destroy_window(c_, w);
    sync();
  }
  void unmap(xcb_window_t w) {
    xcb_unmap_window(c_, w);
    sync();
  }
  void set_iconic(xcb_window_t w) {
    const xcb_atom_t wm_state = atom("WM_STATE");
    const std::uint32_t state[] = {3, 0};
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, wm_state, wm_state, 32, 2, state);
    sync();
  }
  void sync() { std::free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr)); }

 private:
  template <class Word>
  void finish(xcb_window_t id, std::uint8_t depth, std::uint16_t w, std::uint16_t h, Word word) {
    const std::uint32_t pid = static_cast<std::uint32_t>(::getpid());
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, id, atom("_NET_WM_PID"), XCB_ATOM_CARDINAL, 32,
                        1, &pid);
    xcb_map_window(c_, id);
    sync();
    const xcb_gcontext_t gc = xcb_generate_id(c_);
    xcb_create_gc(c_, gc, id, 0, nullptr);
    // Row by row, so that every request stays small.
    std::vector<std::uint32_t> row(w);
    for (std::uint16_t y = 0; y < h; ++y) {
      for (std::uint16_t x = 0; x < w; ++x) row[x] = word(x, y);
      xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, id, gc, w, 1, 0, static_cast<std::int16_t>(y), 0,
                    depth, w * 4, reinterpret_cast<const std::uint8_t*>(row.data()));
    }
    xcb_free_gc(c_, gc);
    sync();
  }

  xcb_connection_t* c_ = nullptr;
  xcb_screen_t* screen_ = nullptr;
};

class XCaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server = XvfbServer::start(640, 480, &why);
    if (!server) PELM_SKIP_OR_FAIL_UNDER_CI() << "no Xvfb: " << why;
    display.emplace(server->display_name());
    client = std::make_unique<Client>(server->display_name());
    ASSERT_TRUE(client->ok());
    sc::use_x_server();
    sc::set_element_bridge(std::make_shared<TestBridge>());
    permissions = std::make_shared<linux_host::session_facts::FixturePermissions>(
        linux_host::session_facts::FixturePermissions::Values{});
    linux_host::session::replace_for_tests([&](auto& f) { f.permissions = permissions; });
  }
  void TearDown() override {
    linux_host::session::replace_for_tests([&](auto& f) { f.permissions = nullptr; });
    sc::reset();
    client.reset();
    display.reset();
  }

  std::expected<WindowCapture, WindowCaptureError> capture(xcb_window_t window, bool crop,
                                                           std::int32_t pid = ::getpid()) {
    element = Element{window, pid};
    return qc::capture_resolved_window(qc::ResolvedElement{&element, "AXWindow"}, crop);
  }

  std::optional<XvfbServer> server;
  std::optional<DisplayEnv> display;
  std::unique_ptr<Client> client;
  std::shared_ptr<linux_host::session_facts::FixturePermissions> permissions;
  Element element;
};

std::uint32_t rgba_at(const WindowCapture& shot, std::uint32_t x, std::uint32_t y) {
  const std::uint8_t* p = shot.pixels.data() + (static_cast<std::size_t>(y) * shot.width + x) * 4;
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
         p[3];
}

// Every pixel of the capture against the pattern; the first mismatch.
std::string mismatch(const WindowCapture& shot, std::uint32_t w, std::uint32_t h) {
  if (shot.width != w || shot.height != h || shot.pixels.size() != std::size_t{w} * h * 4) {
    return "size " + std::to_string(shot.width) + "x" + std::to_string(shot.height);
  }
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      if (rgba_at(shot, x, y) != colour(x, y, w, h)) {
        return "pixel (" + std::to_string(x) + "," + std::to_string(y) + ")";
      }
    }
  }
  return {};
}

TEST_F(XCaptureTest, AWindowComesBackPixelForPixelWithItsFrame) {
  const auto pattern = [](std::uint32_t x, std::uint32_t y) { return colour(x, y, 64, 48); };
  const xcb_window_t w = client->window(30, 40, 64, 48, pattern);
  for (const bool crop : {false, true}) {
    SCOPED_TRACE(crop ? "desktop crop" : "window");
    const auto shot = capture(w, crop);
    ASSERT_TRUE(shot.has_value()) << quarl_core::provider::to_string(shot.error());
    EXPECT_EQ(mismatch(*shot, 64, 48), "");
    EXPECT_EQ(shot->x, 30);
    EXPECT_EQ(shot->y, 40);
    EXPECT_EQ(shot->frame_width, 64u);
    EXPECT_EQ(shot->frame_height, 48u);
    EXPECT_FLOAT_EQ(shot->scale, 1.0f);
    EXPECT_TRUE(shot->geometry_exact);
  }
}

TEST_F(XCaptureTest, AnArgbWindowsPremultipliedPixelsComeBackStraight) {
  // Premultiplied red 64 at alpha 128: straight red (64 × 255 + 64) ÷ 128.
  const auto w = client->argb_window(10, 10, 8, 8, 0x80400000);
  if (!w) GTEST_SKIP() << "the server has no ARGB visual";
  const auto shot = capture(*w, false);
  ASSERT_TRUE(shot.has_value()) << quarl_core::provider::to_string(shot.error());
  ASSERT_EQ(shot->width, 8u);
  EXPECT_EQ(rgba_at(*shot, 3, 5), 0x80000080u);
}

TEST_F(XCaptureTest, ACoveredWindowIsRefusedUnlessTheDesktopIsAskedFor) {
  const auto pattern = [](std::uint32_t x, std::uint32_t y) { return colour(x, y, 100, 80); };
  const xcb_window_t below = client->window(50, 50, 100, 80, pattern);
  // A plain blue window over its bottom-right corner.
  client->window(120, 100, 60, 60, [](std::uint32_t, std::uint32_t) { return 0x0000FFFFu; });

  const auto own = capture(below, false);
  ASSERT_FALSE(own.has_value());
  EXPECT_EQ(own.error(), WindowCaptureError::RegionUnavailable);

  // The desktop as it shows: the window, with the blue one over its corner.
  const auto desktop = capture(below, true);
  ASSERT_TRUE(desktop.has_value()) << quarl_core::provider::to_string(desktop.error());
  ASSERT_EQ(desktop->width, 100u);
  EXPECT_EQ(rgba_at(*desktop, 10, 10), colour(10, 10, 100, 80));
  EXPECT_EQ(rgba_at(*desktop, 70, 50), 0x0000FFFFu);
}

TEST_F(XCaptureTest, WindowsGoneHiddenOrElsewhereGiveTheirErrors) {
  const auto pattern = [](std::uint32_t x, std::uint32_t y) { return colour(x, y, 40, 30); };

  const xcb_window_t gone = client->window(10, 10, 40, 30, pattern);
  client->destroy(gone);
  EXPECT_EQ(capture(gone, false).error(), WindowCaptureError::WindowUnavailable);

  const xcb_window_t iconic = client->window(10, 10, 40, 30, pattern);
  client->set_iconic(iconic);
  client->unmap(iconic);
  EXPECT_EQ(capture(iconic, false).error(), WindowCaptureError::WindowMinimized);

  const xcb_window_t withdrawn = client->window(10, 10, 40, 30, pattern);
  client->unmap(withdrawn);
  EXPECT_EQ(capture(withdrawn, false).error(), WindowCaptureError::WindowUnavailable);

  // Another application's window of the same number is not this element's.
  const xcb_window_t other = client->window(10, 10, 40, 30, pattern);
  EXPECT_EQ(capture(other, false, ::getpid() + 1).error(), WindowCaptureError::WindowUnavailable);

  // Half off the screen: the server has no pixels of that half.
  const xcb_window_t off = client->window(620, 10, 40, 30, pattern);
  EXPECT_EQ(capture(off, false).error(), WindowCaptureError::RegionUnavailable);
  EXPECT_EQ(capture(off, true).error(), WindowCaptureError::RegionUnavailable);
}

TEST_F(XCaptureTest, UnderACompositingManagerACoveredWindowGivesItsOwnPixels) {
  // Stand in for a compositing manager: own its selection and keep every
  // top-level window's image off screen.
  const xcb_window_t manager = xcb_generate_id(client->get());
  xcb_create_window(client->get(), XCB_COPY_FROM_PARENT, manager, client->root(), 0, 0, 1, 1, 0,
                    XCB_WINDOW_CLASS_INPUT_ONLY, XCB_COPY_FROM_PARENT, 0, nullptr);
  xcb_set_selection_owner(client->get(), manager, client->atom("_NET_WM_CM_S0"), XCB_CURRENT_TIME);
  xcb_composite_redirect_subwindows(client->get(), client->root(),
                                    XCB_COMPOSITE_REDIRECT_AUTOMATIC);
  client->sync();

  const auto pattern = [](std::uint32_t x, std::uint32_t y) { return colour(x, y, 100, 80); };
  const xcb_window_t below = client->window(50, 50, 100, 80, pattern);
  client->window(120, 100, 60, 60, [](std::uint32_t, std::uint32_t) { return 0x0000FFFFu; });

  const auto own = capture(below, false);
  ASSERT_TRUE(own.has_value()) << quarl_core::provider::to_string(own.error());
  EXPECT_EQ(mismatch(*own, 100, 80), "");
}

TEST_F(XCaptureTest, WithoutAccessOrWithoutAServerNothingIsCaptured) {
  const xcb_window_t w =
      client->window(10, 10, 20, 20, [](std::uint32_t, std::uint32_t) { return 0xFFFFFFFFu; });
  permissions->set({.screen_recording = false});
  EXPECT_EQ(capture(w, false).error(), WindowCaptureError::CapturePermissionDenied);
  permissions->set({});
  DisplayEnv none(":999999");
  EXPECT_EQ(capture(w, false).error(), WindowCaptureError::WindowUnavailable);
}

// In a Wayland desktop whose compositor keeps its windows' places to
// itself (no X server at all here), a window the accessibility backend named
// as of no known place is refused as an unavailable region, whole or
// cropped from the desktop, never cut from a wrong part of the screen; one it
// did not name is not found. The desktop's kind is read once per process, so
// the checks run in a child.
TEST(WaylandCapture, AWindowOfNoKnownPlaceIsAnUnavailableRegion) {
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::setenv("XDG_SESSION_TYPE", "wayland", 1);
    ::unsetenv("XDG_SESSION_ID");
    ::unsetenv("DISPLAY");
    sc::use_x_server();
    sc::set_element_bridge(std::make_shared<TestBridge>());
    linux_host::session::replace_for_tests([&](auto& f) {
      f.permissions = std::make_shared<linux_host::session_facts::FixturePermissions>(
          linux_host::session_facts::FixturePermissions::Values{});
    });
    const std::uint32_t named = sc::kUnplacedWindowBase | 5;
    sc::note_unplaced_window(named, 4242);
    int failures = 0;
    for (const bool crop : {false, true}) {
      Element e{named, 4242};
      const auto shot = qc::capture_resolved_window(qc::ResolvedElement{&e, "AXWindow"}, crop);
      if (shot || shot.error() != WindowCaptureError::RegionUnavailable) ++failures;
    }
    Element other{sc::kUnplacedWindowBase | 6, 4242};
    const auto shot = qc::capture_resolved_window(qc::ResolvedElement{&other, "AXWindow"}, false);
    if (shot || shot.error() != WindowCaptureError::WindowUnavailable) ++failures;
    ::_exit(failures);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0) << "captures that did not answer as expected";
}

struct LayoutCase {
  const char* name;
  sc::x_capture::PixelLayout layout;
  std::vector<std::uint8_t> data;
  std::uint32_t width;
  std::vector<std::uint8_t> rgba;
};

TEST(XPixelLayout, EachLayoutReadsAsRgba) {
  using L = sc::x_capture::PixelLayout;
  const std::vector<LayoutCase> cases = {
      {"depth 24, LSB first", L{}, {0x33, 0x22, 0x11, 0x00}, 1, {0x11, 0x22, 0x33, 0xFF}},
      {"depth 24, MSB first",
       L{.msb_first = true},
       {0x00, 0x11, 0x22, 0x33},
       1,
       {0x11, 0x22, 0x33, 0xFF}},
      {"depth 32 keeps its alpha",
       L{.depth = 32},
       {0x00, 0x00, 0x40, 0x80},
       1,
       {0x40, 0x00, 0x00, 0x80}},
      {"16 bits 5-6-5",
       L{.depth = 16,
         .bits_per_pixel = 16,
         .red_mask = 0xF800,
         .green_mask = 0x07E0,
         .blue_mask = 0x001F},
       {0x1F, 0xF8},
       1,
       {0xFF, 0x00, 0xFF, 0xFF}},
      {"rows padded to 32 bits",
       L{.depth = 8, .bits_per_pixel = 8, .red_mask = 0xE0, .green_mask = 0x1C, .blue_mask = 0x03},
       {0xE0, 0, 0, 0, 0x03},
       1,
       {0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0xFF}},
  };
  for (const LayoutCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::uint32_t height = static_cast<std::uint32_t>(c.rgba.size() / 4 / c.width);
    const auto rgba = sc::x_capture::to_rgba(c.data, c.width, height, c.layout);
    ASSERT_TRUE(rgba.has_value());
    EXPECT_EQ(*rgba, c.rgba);
  }
  // Too few bytes for the rows, or bits per pixel that X never uses here.
  EXPECT_FALSE(sc::x_capture::to_rgba(std::vector<std::uint8_t>(7), 2, 1, L{}).has_value());
  EXPECT_FALSE(sc::x_capture::to_rgba(std::vector<std::uint8_t>(8), 1, 1, L{.bits_per_pixel = 12}));
}

}  // namespace
