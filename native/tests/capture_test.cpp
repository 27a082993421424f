// The capture interface against a private X server (Xvfb): the capture
// thread's frames, screen list, selection and cursor reports, its life
// cycle, the desktop capturer and the BGRA to I420 conversion. The tests
// skip when Xvfb cannot be started (and fail when CI is set).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "linux-host/facilities/logind/power_assertions.hpp"
#include "linux-host/facilities/x11/displays.hpp"
#include "linux-host/session/chooser.hpp"
#include "linux-host/test_doubles/fixture_power.hpp"
#include "linux-host/test_doubles/xvfb.hpp"
#include "native/src/capture/pelm_capture.h"
#include "pelm-base/tests/support/skip_or_fail.hpp"
// Xlib last: its macros clash with other headers.
#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;
using linux_host::display::testing::DisplayEnv;
using linux_host::display::testing::XvfbServer;

// Where the change tests draw.
constexpr int kProbeX = 200, kProbeY = 150;

struct Frame {
  int32_t width = 0, height = 0, stride = 0, x = 0, y = 0;
  std::vector<uint8_t> first_pixel;  // B, G, R, A of pixel (0, 0)
  uint32_t probe = 0;                // 0xRRGGBB at (kProbeX, kProbeY)
  std::chrono::steady_clock::time_point at;
};

uint32_t rgb_at(pelm_capture_frame* f, int x, int y) {
  if (pelm_capture_frame_width(f) <= x || pelm_capture_frame_height(f) <= y) return 0;
  const uint8_t* p = pelm_capture_frame_data(f) + y * pelm_capture_frame_stride(f) + x * 4;
  return (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | p[0];
}

struct Source {
  int64_t id = 0, display_id = 0;
  int32_t x = 0, y = 0, width = 0, height = 0;
  std::string title;
};

struct CursorReport {
  int32_t width = 0, height = 0, hx = 0, hy = 0;
  uint64_t bytes = 0;
};

// What the callbacks reported, with a way to wait for it.
struct Recorder {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Frame> frames;
  std::vector<std::vector<Source>> source_lists;
  std::vector<int64_t> selected;
  std::vector<CursorReport> cursors;
  std::vector<std::string> failures;
  std::vector<std::string> logs;
  int destroyed = 0;
  std::thread::id destroy_thread;
  // Frames kept instead of released, when set.
  bool keep_frames = false;
  std::vector<pelm_capture_frame*> kept;

  template <class P>
  bool wait(P done, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return done(); });
  }
  bool logged(const std::string& text) {
    for (const auto& l : logs) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }

  pelm_capture_thread_callbacks table() {
    pelm_capture_thread_callbacks t{};
    t.on_frame = [](void* ud, pelm_capture_frame* f) {
      auto* r = static_cast<Recorder*>(ud);
      Frame fr;
      fr.width = pelm_capture_frame_width(f);
      fr.height = pelm_capture_frame_height(f);
      fr.stride = pelm_capture_frame_stride(f);
      fr.x = pelm_capture_frame_top_left_x(f);
      fr.y = pelm_capture_frame_top_left_y(f);
      const uint8_t* d = pelm_capture_frame_data(f);
      fr.first_pixel.assign(d, d + 4);
      fr.probe = rgb_at(f, kProbeX, kProbeY);
      fr.at = std::chrono::steady_clock::now();
      std::lock_guard lock(r->mu);
      r->frames.push_back(fr);
      if (r->keep_frames) {
        r->kept.push_back(f);
      } else {
        pelm_capture_frame_release(f);
      }
      r->cv.notify_all();
    };
    t.on_cursor_image = [](void* ud, int32_t w, int32_t h, int32_t hx, int32_t hy,
                           const uint8_t* px, uint64_t n) {
      auto* r = static_cast<Recorder*>(ud);
      EXPECT_EQ(px == nullptr, n == 0);
      EXPECT_EQ(n, static_cast<uint64_t>(w) * h * 4);
      std::lock_guard lock(r->mu);
      r->cursors.push_back(CursorReport{w, h, hx, hy, n});
      r->cv.notify_all();
    };
    t.on_screen_sources = [](void* ud, const pelm_screen_source* s, uint64_t n) {
      auto* r = static_cast<Recorder*>(ud);
      std::vector<Source> list;
      for (uint64_t i = 0; i < n; ++i) {
        list.push_back(Source{s[i].id, s[i].display_id, s[i].x, s[i].y, s[i].width, s[i].height,
                              s[i].title ? s[i].title : ""});
      }
      std::lock_guard lock(r->mu);
      r->source_lists.push_back(std::move(list));
      r->cv.notify_all();
    };
    t.on_source_selected = [](void* ud, int64_t id) {
      auto* r = static_cast<Recorder*>(ud);
      std::lock_guard lock(r->mu);
      r->selected.push_back(id);
      r->cv.notify_all();
    };
    t.on_failed = [](void* ud, const char* code) {
      auto* r = static_cast<Recorder*>(ud);
      std::lock_guard lock(r->mu);
      r->failures.emplace_back(code);
      r->cv.notify_all();
    };
    t.on_log = [](void* ud, const char* line) {
      auto* r = static_cast<Recorder*>(ud);
      EXPECT_LT(std::strlen(line), 512u);
      std::lock_guard lock(r->mu);
      r->logs.emplace_back(line);
      r->cv.notify_all();
    };
    t.on_destroy = [](void* ud) {
      auto* r = static_cast<Recorder*>(ud);
      std::lock_guard lock(r->mu);
      ++r->destroyed;
      r->destroy_thread = std::this_thread::get_id();
      for (auto* f : r->kept) pelm_capture_frame_release(f);
      r->kept.clear();
      r->cv.notify_all();
    };
    t.user_data = this;
    return t;
  }
};

// A cursor of `size` pixels on the root window, set by a client of the test
// that stays connected (the server forgets a cursor whose client is gone).
class RootCursor {
 public:
  RootCursor(const std::string& display, int size) {
    dpy_ = XOpenDisplay(display.c_str());
    if (dpy_ == nullptr) return;
    const Window root = DefaultRootWindow(dpy_);
    std::vector<char> bits(static_cast<std::size_t>(size) * size / 8, 0x55);
    const Pixmap p = XCreateBitmapFromData(dpy_, root, bits.data(), size, size);
    XColor fg{}, bg{};
    fg.red = 65535;
    const Cursor c = XCreatePixmapCursor(dpy_, p, p, &fg, &bg, 1, 1);
    XDefineCursor(dpy_, root, c);
    XSync(dpy_, False);
  }
  ~RootCursor() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  RootCursor(const RootCursor&) = delete;
  RootCursor& operator=(const RootCursor&) = delete;

 private:
  Display* dpy_ = nullptr;
};

// A client of the test that draws on the root window.
class Painter {
 public:
  explicit Painter(const std::string& display) : dpy_(XOpenDisplay(display.c_str())) {}
  ~Painter() {
    if (dpy_ != nullptr) XCloseDisplay(dpy_);
  }
  Painter(const Painter&) = delete;
  Painter& operator=(const Painter&) = delete;
  bool ok() const { return dpy_ != nullptr; }

  // A 40 x 40 square of `rgb` around the probe point.
  void square(uint32_t rgb) {
    GC gc = DefaultGC(dpy_, DefaultScreen(dpy_));
    XSetForeground(dpy_, gc, rgb);
    XFillRectangle(dpy_, DefaultRootWindow(dpy_), gc, kProbeX - 20, kProbeY - 20, 40, 40);
    XSync(dpy_, False);
  }
  void warp(int x, int y) {
    XWarpPointer(dpy_, None, DefaultRootWindow(dpy_), 0, 0, 0, 0, x, y);
    XSync(dpy_, False);
  }

 private:
  Display* dpy_;
};

class CaptureOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server_ = XvfbServer::start(640, 480, &why);
    if (!server_) PELM_SKIP_OR_FAIL_UNDER_CI() << "no X server for the test: " << why;
    env_.emplace(server_->display_name());
    displays_ = std::make_shared<linux_host::display::X11Displays>(server_->display_name());
    linux_host::session::replace_for_tests([&](auto& f) { f.displays = displays_; });
    power_ = std::make_shared<linux_host::power::FixturePower>();
    linux_host::session::replace_for_tests([&](auto& f) { f.power = power_; });
  }
  void TearDown() override {
    linux_host::session::replace_for_tests([&](auto& f) {
      f.displays = nullptr;
      f.power = nullptr;
    });
    displays_.reset();
    env_.reset();
    server_.reset();
  }

  std::optional<XvfbServer> server_;
  std::optional<DisplayEnv> env_;
  std::shared_ptr<linux_host::display::X11Displays> displays_;
  std::shared_ptr<linux_host::power::FixturePower> power_;
};

TEST_F(CaptureOnXvfb, FramesShowTheScreenAndConvertToI420) {
  ASSERT_TRUE(server_->run({"xsetroot", "-solid", "#ff0000"}));
  Recorder rec;
  const auto table = rec.table();
  pelm_capture_thread* t = pelm_capture_thread_create(&table);
  ASSERT_NE(t, nullptr);
  pelm_capture_thread_start(t);
  ASSERT_TRUE(rec.wait([&] { return rec.frames.size() >= 3; }));
  {
    std::lock_guard lock(rec.mu);
    const Frame& f = rec.frames.back();
    EXPECT_EQ(f.width, 640);
    EXPECT_EQ(f.height, 480);
    EXPECT_GE(f.stride, 640 * 4);
    EXPECT_EQ(f.first_pixel[0], 0x00);  // B
    EXPECT_EQ(f.first_pixel[1], 0x00);  // G
    EXPECT_EQ(f.first_pixel[2], 0xff);  // R
    ASSERT_EQ(rec.selected.size(), 1u) << "the first source is selected at the start";
    ASSERT_FALSE(rec.source_lists.empty()) << "the list is reported once the capturer started";
    ASSERT_EQ(rec.source_lists.front().size(), 1u);
    const Source& s = rec.source_lists.front().front();
    EXPECT_EQ(s.id, rec.selected.front());
    EXPECT_EQ(s.display_id, s.id);
    EXPECT_EQ(s.width, 640);
    EXPECT_EQ(s.height, 480);
    EXPECT_EQ(s.title, "screen") << "the monitor's own name";
    EXPECT_TRUE(rec.logged("vdc desktop capture started"));
    EXPECT_TRUE(rec.logged("vdc desktop capture frame: frame=1 width=640 height=480"));
    EXPECT_TRUE(rec.logged("macOS display sleep assertion acquired"));
  }
  EXPECT_EQ(power_->held(), 1u) << "the display stays awake during the run";
  pelm_capture_thread_release(t);
  EXPECT_EQ(rec.destroyed, 1);
  EXPECT_EQ(rec.destroy_thread, std::this_thread::get_id());
  EXPECT_EQ(power_->held(), 0u);
}

TEST_F(CaptureOnXvfb, TwoMonitorsAreListedAndTheSelectedOnePlacesTheFrames) {
  ASSERT_TRUE(server_->run({"xrandr", "--setmonitor", "left", "320/80x480/120+0+0", "none"}));
  ASSERT_TRUE(server_->run({"xrandr", "--setmonitor", "right", "320/80x480/120+320+0", "none"}));
  Recorder rec;
  const auto table = rec.table();
  pelm_capture_thread* t = pelm_capture_thread_create(&table);
  pelm_capture_thread_start(t);
  ASSERT_TRUE(rec.wait([&] { return !rec.source_lists.empty() && !rec.frames.empty(); }));
  std::vector<Source> list;
  {
    std::lock_guard lock(rec.mu);
    list = rec.source_lists.front();
  }
  ASSERT_EQ(list.size(), 3u);
  std::map<std::string, Source> by_title;
  for (const auto& s : list) by_title[s.title] = s;
  ASSERT_TRUE(by_title.count("left") && by_title.count("right") && by_title.count("screen"));
  EXPECT_EQ(by_title["right"].x, 320);
  EXPECT_EQ(by_title["right"].width, 320);
  EXPECT_EQ(by_title["right"].height, 480);

  const int64_t right = by_title["right"].id;
  pelm_capture_thread_select_source_id(t, right);
  {
    std::lock_guard lock(rec.mu);
    EXPECT_EQ(rec.selected.front(), by_title["left"].id) << "the first listed source";
    EXPECT_EQ(rec.frames.front().width, 320);
    EXPECT_EQ(rec.frames.front().x, 0);
  }
  ASSERT_TRUE(rec.wait([&] {
    return rec.selected.size() >= 2 && rec.selected.back() == right && !rec.frames.empty() &&
           rec.frames.back().x == 320;
  }));
  {
    std::lock_guard lock(rec.mu);
    EXPECT_EQ(rec.frames.back().x, 320) << "frames sit where the monitor is";
    EXPECT_EQ(rec.frames.back().height, 480);
    EXPECT_GE(rec.source_lists.size(), 2u) << "a selection reports the list again";
    EXPECT_TRUE(
        rec.logged("vdc desktop capture source selected: source_id=" + std::to_string(right)));
  }
  pelm_capture_thread_select_source_id(t, 999999);
  ASSERT_TRUE(rec.wait(
      [&] { return rec.logged("vdc desktop capture source selection failed: source_id=999999"); }));
  {
    std::lock_guard lock(rec.mu);
    EXPECT_EQ(rec.selected.back(), right) << "a refused selection is not reported";
  }
  pelm_capture_thread_release(t);
}

TEST_F(CaptureOnXvfb, CursorChangesAreReportedOnce) {
  Recorder rec;
  const auto table = rec.table();
  pelm_capture_thread* t = pelm_capture_thread_create(&table);
  pelm_capture_thread_start(t);
  ASSERT_TRUE(rec.wait([&] { return !rec.cursors.empty() && !rec.frames.empty(); }));
  // Some tens of capture passes, each of which looks at the cursor.
  std::this_thread::sleep_for(300ms);
  {
    std::lock_guard lock(rec.mu);
    EXPECT_EQ(rec.cursors.size(), 1u) << "an unchanged cursor is not reported again";
    EXPECT_GT(rec.cursors.front().width, 0);
  }
  {
    RootCursor big(server_->display_name(), 32);
    ASSERT_TRUE(rec.wait([&] { return rec.cursors.size() >= 2; }));
    std::this_thread::sleep_for(300ms);
    std::lock_guard lock(rec.mu);
    EXPECT_EQ(rec.cursors.size(), 2u);
    EXPECT_EQ(rec.cursors.back().width, 32);
    EXPECT_EQ(rec.cursors.back().height, 32);
    EXPECT_EQ(rec.cursors.back().hx, 1);
    EXPECT_EQ(rec.cursors.back().hy, 1);
  }
  pelm_capture_thread_release(t);
}

TEST_F(CaptureOnXvfb, ARefreshBeforeTheStartRunsAtTheStartAndTheListFollowsTheCapturer) {
  Recorder rec;
  const auto table = rec.table();
  pelm_capture_thread* t = pelm_capture_thread_create(&table);
  pelm_capture_thread_refresh_screen_sources(t);
  pelm_capture_thread_start(t);
  ASSERT_TRUE(rec.wait([&] { return !rec.frames.empty(); }));
  {
    std::lock_guard lock(rec.mu);
    // The early refresh found no capturer and reported nothing; the list
    // came once, when the capturer had started.
    EXPECT_EQ(rec.source_lists.size(), 1u);
  }
  pelm_capture_thread_start(t);  // running: nothing happens
  pelm_capture_thread_refresh_screen_sources(t);
  ASSERT_TRUE(rec.wait([&] { return rec.source_lists.size() == 2; }));
  pelm_capture_thread_release(t);
  EXPECT_EQ(rec.destroyed, 1);
}

TEST_F(CaptureOnXvfb, FramesStillHeldAreNotOverwrittenByLaterCaptures) {
  ASSERT_TRUE(server_->run({"xsetroot", "-solid", "#0000ff"}));
  Recorder rec;
  rec.keep_frames = true;
  const auto table = rec.table();
  pelm_capture_thread* t = pelm_capture_thread_create(&table);
  pelm_capture_thread_start(t);
  // The first frame holds one of the capturer's two buffers; a change
  // comes through the other one at most, after which the worker waits
  // instead of capturing into the held buffer.
  ASSERT_TRUE(rec.wait([&] { return rec.frames.size() >= 1; }));
  ASSERT_TRUE(server_->run({"xsetroot", "-solid", "#00ff00"}));
  std::this_thread::sleep_for(200ms);
  pelm_capture_frame* first = nullptr;
  {
    std::lock_guard lock(rec.mu);
    EXPECT_LE(rec.frames.size(), 2u);
    first = rec.kept.front();
    rec.kept.erase(rec.kept.begin());
  }
  const uint8_t* pixel = pelm_capture_frame_data(first);
  EXPECT_EQ(pixel[0], 0xff) << "the held frame keeps its blue";
  EXPECT_EQ(pixel[1], 0x00);
  pelm_capture_frame_release(first);
  {
    std::lock_guard lock(rec.mu);
    for (auto* f : rec.kept) pelm_capture_frame_release(f);
    rec.kept.clear();
  }
  ASSERT_TRUE(rec.wait([&] { return rec.frames.back().first_pixel[1] == 0xff; }))
      << "releasing lets it go on, with the change";
  pelm_capture_thread_release(t);
  EXPECT_EQ(rec.destroyed, 1);
}

long long as_ms(std::chrono::steady_clock::duration d) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

// Frames follow the screen's changes: an unchanged screen gets only the
// refreshes, each drawn change arrives, and changes faster than the capture
// cap are still capped.
TEST_F(CaptureOnXvfb, FramesComeWhenTheScreenChangesAndAreCapped) {
  ASSERT_TRUE(server_->run({"xsetroot", "-solid", "#000080"}));
  Painter paint(server_->display_name());
  ASSERT_TRUE(paint.ok());
  Recorder rec;
  const auto table = rec.table();
  pelm_capture_thread* t = pelm_capture_thread_create(&table);
  pelm_capture_thread_start(t);
  ASSERT_TRUE(rec.wait([&] { return !rec.frames.empty(); }));
  EXPECT_TRUE(rec.wait([&] { return rec.logged("vdc desktop capture changes from: damage"); }));

  // After the start (the capturer may report a change once more right
  // after its first full grab, and a frame released at once is followed by
  // the unchanged picture), an unchanged screen gets nothing for 2 s; at the
  // cap these would have been some 240 frames.
  std::this_thread::sleep_for(500ms);
  std::size_t still = 0;
  {
    std::lock_guard lock(rec.mu);
    still = rec.frames.size();
  }
  EXPECT_LE(still, 3u);
  std::this_thread::sleep_for(2000ms);
  {
    std::lock_guard lock(rec.mu);
    EXPECT_EQ(rec.frames.size(), still) << "an unchanged screen is not captured at the cap";
    still = rec.frames.size();
  }
  // A frame asked for comes at once, though nothing changed; the refresh
  // follows 3 s after the last frame.
  pelm_capture_thread_request_frame(t);
  EXPECT_TRUE(rec.wait([&] { return rec.frames.size() == still + 1; }, 1000ms))
      << "a requested frame, well before the refresh";
  EXPECT_TRUE(rec.wait([&] { return rec.frames.size() == still + 2; }, 5000ms))
      << "the refresh of an unchanged screen";
  {
    std::lock_guard lock(rec.mu);
    still = rec.frames.size();
    const auto gap = rec.frames[still - 1].at - rec.frames[still - 2].at;
    EXPECT_GE(gap, 2900ms) << "refreshed every 3 s";
  }

  // Ten changes 50 ms apart: each is passed on (a refresh-only capture
  // would show one or two of them).
  const uint32_t colours[] = {0x10e010, 0xe01010, 0x1010e0, 0xe0e010, 0x10e0e0,
                              0xe010e0, 0x808080, 0xf0f0f0, 0x404040, 0x20c060};
  const auto painted_from = std::chrono::steady_clock::now();
  std::vector<std::chrono::steady_clock::duration> painted;
  for (uint32_t c : colours) {
    paint.square(c);
    painted.push_back(std::chrono::steady_clock::now() - painted_from);
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(rec.wait([&] { return !rec.frames.empty() && rec.frames.back().probe == 0x20c060; }))
      << "the last change arrives";
  {
    std::lock_guard lock(rec.mu);
    std::set<uint32_t> seen;
    for (std::size_t i = still; i < rec.frames.size(); ++i) seen.insert(rec.frames[i].probe);
    int shown = 0;
    for (uint32_t c : colours) shown += seen.count(c) != 0 ? 1 : 0;
    // When each square was drawn and each frame came (ms), and its colour.
    std::string story = "\n drawn at:";
    for (auto d : painted) story += " " + std::to_string(as_ms(d));
    story += "\n frames:";
    for (std::size_t i = still; i < rec.frames.size(); ++i) {
      char line[48];
      std::snprintf(line, sizeof line, " %lld %06x",
                    static_cast<long long>(as_ms(rec.frames[i].at - painted_from)),
                    rec.frames[i].probe);
      story += line;
    }
    EXPECT_GE(shown, 7) << "drawn changes are passed on as they happen" << story;
  }

  // Changes as fast as the test can draw them: at most 120 frames a second.
  std::size_t before = 0;
  {
    std::lock_guard lock(rec.mu);
    before = rec.frames.size();
  }
  const auto t0 = std::chrono::steady_clock::now();
  for (uint32_t i = 0; std::chrono::steady_clock::now() - t0 < 1s; ++i) paint.square(i * 4099);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::size_t during = 0;
  {
    std::lock_guard lock(rec.mu);
    during = rec.frames.size() - before;
  }
  EXPECT_LE(static_cast<double>(during), seconds * 120.0 + 2.0);
  EXPECT_GE(during, 20u) << "a fast-changing screen is captured near the cap";
  pelm_capture_thread_release(t);
}

// A frame that the consumer keeps (an encoder working on it) is not
// followed by the unchanged picture; one released at once (dropped by a
// busy encoder) is, soon after, so that the last state of the screen does
// not wait for the next refresh.
TEST_F(CaptureOnXvfb, AChangeTheConsumerDroppedIsDeliveredAgainSoon) {
  Painter paint(server_->display_name());
  ASSERT_TRUE(paint.ok());
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept" : "dropped");
    Recorder rec;
    rec.keep_frames = keep;
    const auto table = rec.table();
    pelm_capture_thread* t = pelm_capture_thread_create(&table);
    pelm_capture_thread_start(t);
    // Kept frames are released by this thread some 30 ms later, as an
    // encoder does; a dropped first frame is followed by the unchanged
    // picture, which is waited for here.
    ASSERT_TRUE(rec.wait([&] { return rec.frames.size() >= (keep ? 1u : 2u); }));
    std::this_thread::sleep_for(30ms);
    std::chrono::steady_clock::time_point last;
    {
      std::lock_guard lock(rec.mu);
      last = rec.frames.back().at;
      for (auto* f : rec.kept) pelm_capture_frame_release(f);
      rec.kept.clear();
    }
    paint.square(keep ? 0x00ff00 : 0xff00ff);
    ASSERT_TRUE(rec.wait([&] { return rec.frames.back().at > last; }));
    std::this_thread::sleep_for(30ms);
    std::size_t changed = 0;
    {
      std::lock_guard lock(rec.mu);
      changed = rec.frames.size();
      EXPECT_EQ(rec.frames.back().probe, keep ? 0x00ff00u : 0xff00ffu);
      for (auto* f : rec.kept) pelm_capture_frame_release(f);
      rec.kept.clear();
    }
    std::this_thread::sleep_for(400ms);
    {
      std::lock_guard lock(rec.mu);
      EXPECT_EQ(rec.frames.size() - changed, keep ? 0u : 1u);
      EXPECT_EQ(rec.frames.back().probe, keep ? 0x00ff00u : 0xff00ffu);
    }
    pelm_capture_thread_release(t);
  }
}

// A server without DAMAGE: the library's compare with the previous grab
// tells the changes, so an unchanged screen is still not passed on at the
// cap and a drawn change still arrives.
TEST(CaptureWithoutDamage, ChangesAreFoundByComparingTheGrabs) {
  std::string why;
  auto server = XvfbServer::start_with(640, 480, {"-extension", "DAMAGE"}, &why);
  if (!server) PELM_SKIP_OR_FAIL_UNDER_CI() << "no X server for the test: " << why;
  DisplayEnv env(server->display_name());
  auto displays = std::make_shared<linux_host::display::X11Displays>(server->display_name());
  linux_host::session::replace_for_tests([&](auto& f) { f.displays = displays; });
  auto power = std::make_shared<linux_host::power::FixturePower>();
  linux_host::session::replace_for_tests([&](auto& f) { f.power = power; });
  Painter paint(server->display_name());
  ASSERT_TRUE(paint.ok());
  Recorder rec;
  rec.keep_frames = true;  // no follow-up frames: each frame is a change or a refresh
  const auto table = rec.table();
  pelm_capture_thread* t = pelm_capture_thread_create(&table);
  pelm_capture_thread_start(t);
  ASSERT_TRUE(rec.wait([&] { return !rec.frames.empty(); }));
  EXPECT_TRUE(rec.logged("vdc desktop capture changes from: compare"));
  auto release_kept = [&] {
    std::this_thread::sleep_for(30ms);
    std::lock_guard lock(rec.mu);
    for (auto* f : rec.kept) pelm_capture_frame_release(f);
    rec.kept.clear();
  };
  release_kept();
  std::this_thread::sleep_for(1000ms);
  std::size_t still = 0;
  {
    std::lock_guard lock(rec.mu);
    still = rec.frames.size();
  }
  EXPECT_LE(still, 2u) << "an unchanged screen is not passed on at the cap";
  paint.square(0x30d030);
  ASSERT_TRUE(rec.wait([&] { return rec.frames.back().probe == 0x30d030; }));
  release_kept();
  pelm_capture_thread_release(t);
  linux_host::session::replace_for_tests([&](auto& f) {
    f.displays = nullptr;
    f.power = nullptr;
  });
}

TEST_F(CaptureOnXvfb, ALostServerEndsTheRunWithAPermanentError) {
  Recorder rec;
  const auto table = rec.table();
  pelm_capture_thread* t = pelm_capture_thread_create(&table);
  pelm_capture_thread_start(t);
  ASSERT_TRUE(rec.wait([&] { return !rec.frames.empty(); }));
  server_.reset();  // kills Xvfb
  ASSERT_TRUE(rec.wait([&] { return !rec.failures.empty(); }));
  EXPECT_EQ(rec.failures.front(), "screen_capture_permanent_error");
  EXPECT_TRUE(rec.wait(
      [&] { return rec.logged("vdc desktop capture permanent error on stable desktop"); }));
  // Beside the platform's text, what ended it here.
  EXPECT_TRUE(rec.logged("on stable desktop (linux cause: the ")) << "no Linux cause logged";
  pelm_capture_thread_release(t);
  EXPECT_EQ(rec.destroyed, 1);
}

// Without an X server the capturer cannot be made: the thread retries and
// logs, and a release stops it.
TEST(CaptureWithoutServer, CreationIsRetriedUntilReleased) {
  DisplayEnv env(":65000");
  auto power = std::make_shared<linux_host::power::FixturePower>(
      linux_host::power::FixturePower::Script{.create_result = 5});
  linux_host::session::replace_for_tests([&](auto& f) { f.power = power; });
  Recorder rec;
  const auto table = rec.table();
  pelm_capture_thread* t = pelm_capture_thread_create(&table);
  pelm_capture_thread_start(t);
  ASSERT_TRUE(
      rec.wait([&] { return rec.logged("vdc desktop capture waiting for capturer: failures=2"); }));
  pelm_capture_thread_release(t);
  EXPECT_EQ(rec.destroyed, 1);
  EXPECT_TRUE(rec.logged("macOS display sleep assertion failed: error=5"));
  EXPECT_TRUE(rec.frames.empty());
  EXPECT_TRUE(rec.source_lists.empty());
  linux_host::session::replace_for_tests([&](auto& f) { f.power = nullptr; });
}

TEST(CaptureThread, ReleaseBeforeStartDestroysOnceAndRunsNoJob) {
  Recorder rec;
  const auto table = rec.table();
  pelm_capture_thread* t = pelm_capture_thread_create(&table);
  ASSERT_NE(t, nullptr);
  pelm_capture_thread_refresh_screen_sources(t);
  pelm_capture_thread_select_source_id(t, 7);
  pelm_capture_thread_release(t);
  EXPECT_EQ(rec.destroyed, 1);
  EXPECT_TRUE(rec.source_lists.empty());
  EXPECT_TRUE(rec.selected.empty());
  // Missing handles are ignored.
  pelm_capture_thread_start(nullptr);
  pelm_capture_thread_refresh_screen_sources(nullptr);
  pelm_capture_thread_select_source_id(nullptr, 1);
  pelm_capture_thread_release(nullptr);
  EXPECT_EQ(pelm_capture_frame_width(nullptr), 0);
  EXPECT_EQ(pelm_capture_frame_data(nullptr), nullptr);
  pelm_capture_frame_release(nullptr);
  EXPECT_EQ(pelm_com_init_mta(), 0);
  pelm_com_uninit();
}

TEST(CaptureThread, ReleaseFromACallbackOnTheWorkerCompletesWhenTheRunEnds) {
  DisplayEnv env(":65000");  // no server: the worker keeps retrying and logging
  struct Self {
    pelm_capture_thread* thread = nullptr;
    std::atomic<int> destroyed{0};
    std::atomic<bool> released{false};
  } self;
  pelm_capture_thread_callbacks table{};
  table.on_log = [](void* ud, const char*) {
    auto* s = static_cast<Self*>(ud);
    if (!s->released.exchange(true)) pelm_capture_thread_release(s->thread);
  };
  table.on_destroy = [](void* ud) { ++static_cast<Self*>(ud)->destroyed; };
  table.user_data = &self;
  self.thread = pelm_capture_thread_create(&table);
  pelm_capture_thread_start(self.thread);
  for (int i = 0; i < 500 && self.destroyed == 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(self.destroyed, 1);
}

TEST(BgraToI420, ConvertsKnownColoursAndRefusesBadArguments) {
  struct Row {
    uint8_t b, g, r;
    int y, u, v;
  };
  // BT.601 limited range, as libyuv's ARGBToI420.
  const Row rows[] = {
      {0, 0, 0, 16, 128, 128},  {255, 255, 255, 235, 128, 128}, {0, 0, 255, 82, 90, 240},
      {0, 255, 0, 145, 54, 34}, {255, 0, 0, 41, 240, 110},
  };
  for (const Row& row : rows) {
    const int w = 5, h = 3;
    std::vector<uint8_t> bgra(w * h * 4);
    for (int i = 0; i < w * h; ++i) {
      bgra[i * 4] = row.b;
      bgra[i * 4 + 1] = row.g;
      bgra[i * 4 + 2] = row.r;
      bgra[i * 4 + 3] = 255;
    }
    std::vector<uint8_t> y(w * h), u(3 * 2), v(3 * 2);
    ASSERT_EQ(pelm_bgra_to_i420(bgra.data(), w * 4, y.data(), w, u.data(), 3, v.data(), 3, w, h),
              0);
    EXPECT_NEAR(y[0], row.y, 1) << int(row.r) << "," << int(row.g) << "," << int(row.b);
    EXPECT_NEAR(y[w * h - 1], row.y, 1);
    EXPECT_NEAR(u[5], row.u, 1);
    EXPECT_NEAR(v[5], row.v, 1);
  }
  std::vector<uint8_t> buf(64);
  EXPECT_EQ(pelm_bgra_to_i420(nullptr, 16, buf.data(), 4, buf.data(), 2, buf.data(), 2, 4, 2), -1);
  EXPECT_EQ(pelm_bgra_to_i420(buf.data(), 16, buf.data(), 4, buf.data(), 2, buf.data(), 2, 0, 2),
            -1);
  EXPECT_EQ(pelm_bgra_to_i420(buf.data(), 12, buf.data(), 4, buf.data(), 2, buf.data(), 2, 4, 2),
            -1)
      << "a stride shorter than a row";
}

// The desktop capturer: one frame per request on this thread, the cursor
// drawn in.
struct DesktopRecorder {
  int frames = 0;
  int failures = 0;
  int destroyed = 0;
  int32_t width = 0;
  uint32_t probe = 0;
  std::thread::id frame_thread;
  // The last frame, held until the next one comes, when set.
  bool keep_last = false;
  pelm_capture_frame* last = nullptr;
  ~DesktopRecorder() { pelm_capture_frame_release(last); }
  pelm_capture_callbacks table() {
    pelm_capture_callbacks t{};
    t.on_frame = [](void* ud, pelm_capture_frame* f) {
      auto* r = static_cast<DesktopRecorder*>(ud);
      ++r->frames;
      r->width = pelm_capture_frame_width(f);
      r->probe = rgb_at(f, kProbeX, kProbeY);
      r->frame_thread = std::this_thread::get_id();
      pelm_capture_frame_release(r->last);
      r->last = nullptr;
      if (r->keep_last) {
        r->last = f;
      } else {
        pelm_capture_frame_release(f);
      }
    };
    t.on_failure = [](void* ud, int32_t) { ++static_cast<DesktopRecorder*>(ud)->failures; };
    t.on_destroy = [](void* ud) { ++static_cast<DesktopRecorder*>(ud)->destroyed; };
    t.user_data = this;
    return t;
  }
};

TEST_F(CaptureOnXvfb, DesktopCapturerDeliversOnTheCallingThread) {
  DesktopRecorder rec;
  const auto table = rec.table();
  char* error = nullptr;
  pelm_desktop_capturer* c = pelm_desktop_capturer_create(&table, &error);
  ASSERT_NE(c, nullptr) << (error ? error : "");
  EXPECT_EQ(pelm_desktop_capturer_display_id(c), displays_->main_display());
  Painter paint(server_->display_name());
  ASSERT_TRUE(paint.ok());
  EXPECT_EQ(pelm_desktop_capturer_capture_frame(c), 0);
  EXPECT_EQ(rec.frames + rec.failures, 1) << "the first request delivers the screen";
  // Each change is delivered by the next request.
  for (uint32_t colour : {0xff0000u, 0x00ff00u, 0x0000ffu, 0xffff00u}) {
    paint.square(colour);
    EXPECT_EQ(pelm_desktop_capturer_capture_frame(c), 0);
    EXPECT_EQ(rec.probe, colour);
  }
  EXPECT_EQ(rec.frames + rec.failures, 5);
  EXPECT_GE(rec.frames, 4);
  EXPECT_EQ(rec.width, 640);
  EXPECT_EQ(rec.frame_thread, std::this_thread::get_id());
  // Unchanged, the requests deliver nothing (the frame before is still
  // held, so no follow-up of it is due, and no refresh within a second).
  rec.keep_last = true;
  paint.square(0x123456);
  EXPECT_EQ(pelm_desktop_capturer_capture_frame(c), 0);
  const int changed = rec.frames;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(pelm_desktop_capturer_capture_frame(c), 0);
  EXPECT_EQ(rec.frames, changed) << "an unchanged screen";
  // The cursor is drawn into the frames: moving it is a change.
  paint.warp(kProbeX, kProbeY);
  EXPECT_EQ(pelm_desktop_capturer_capture_frame(c), 0);
  EXPECT_EQ(rec.frames, changed + 1) << "a moved cursor";
  // A second later an unchanged screen is refreshed (the WebRTC library's
  // encoder makes its key frames and rate decisions from frames).
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(pelm_desktop_capturer_capture_frame(c), 0);
  EXPECT_EQ(rec.frames, changed + 2) << "the refresh of an unchanged screen";
  pelm_desktop_capturer_release(c);
  EXPECT_EQ(rec.destroyed, 1);
  EXPECT_EQ(pelm_desktop_capturer_capture_frame(nullptr), 1);
  EXPECT_EQ(pelm_desktop_capturer_display_id(nullptr), 0);
  pelm_desktop_capturer_release(nullptr);
}

TEST(DesktopCapturerWithoutServer, CreationFailsWithItsTextAndKeepsTheTable) {
  DisplayEnv env(":65000");
  DesktopRecorder rec;
  const auto table = rec.table();
  char* error = nullptr;
  EXPECT_EQ(pelm_desktop_capturer_create(&table, &error), nullptr);
  ASSERT_NE(error, nullptr);
  EXPECT_STREQ(error, "no macOS screen capturer available");
  std::free(error);
  EXPECT_EQ(rec.destroyed, 0);
}

}  // namespace
