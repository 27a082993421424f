// The capture interface against a private X server (Xvfb): the capture
// thread's frames, screen list, selection and cursor reports, its life
// cycle, the desktop capturer and the BGRA to I420 conversion. The tests
// skip when Xvfb cannot be started.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "linux-host/display/displays.hpp"
#include "linux-host/display/xvfb.hpp"
#include "linux-host/power/power_assertions.hpp"
#include "native/src/capture/pelm_capture.h"
// Xlib last: its macros clash with other headers.
#include <X11/Xlib.h>

namespace {

using namespace std::chrono_literals;
using linux_host::display::testing::DisplayEnv;
using linux_host::display::testing::XvfbServer;

struct Frame {
  int32_t width = 0, height = 0, stride = 0, x = 0, y = 0;
  std::vector<uint8_t> first_pixel;  // B, G, R, A of pixel (0, 0)
};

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

class CaptureOnXvfb : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server_ = XvfbServer::start(640, 480, &why);
    if (!server_) GTEST_SKIP() << "no X server for the test: " << why;
    env_.emplace(server_->display_name());
    displays_ = std::make_shared<linux_host::display::X11Displays>(server_->display_name());
    linux_host::display::set_system_for_tests(displays_);
    power_ = std::make_shared<linux_host::power::FixturePower>();
    linux_host::power::set_system_for_tests(power_);
  }
  void TearDown() override {
    linux_host::display::set_system_for_tests(nullptr);
    linux_host::power::set_system_for_tests(nullptr);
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
  ASSERT_TRUE(rec.wait([&] { return !rec.cursors.empty() && rec.frames.size() >= 10; }));
  {
    std::lock_guard lock(rec.mu);
    EXPECT_EQ(rec.cursors.size(), 1u) << "an unchanged cursor is not reported again";
    EXPECT_GT(rec.cursors.front().width, 0);
  }
  {
    RootCursor big(server_->display_name(), 32);
    ASSERT_TRUE(rec.wait([&] { return rec.cursors.size() >= 2; }));
    const std::size_t frames_then = rec.frames.size();
    ASSERT_TRUE(rec.wait([&] { return rec.frames.size() >= frames_then + 10; }));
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
  // Two frames fill both of the capturer's buffers; with both held the
  // worker waits instead of capturing into one of them.
  ASSERT_TRUE(rec.wait([&] { return rec.frames.size() >= 2; }));
  std::this_thread::sleep_for(200ms);
  pelm_capture_frame* first = nullptr;
  {
    std::lock_guard lock(rec.mu);
    EXPECT_EQ(rec.frames.size(), 2u);
    first = rec.kept.front();
    rec.kept.erase(rec.kept.begin());
  }
  ASSERT_TRUE(server_->run({"xsetroot", "-solid", "#00ff00"}));
  const uint8_t* pixel = pelm_capture_frame_data(first);
  EXPECT_EQ(pixel[0], 0xff) << "the held frame keeps its blue";
  pelm_capture_frame_release(first);
  ASSERT_TRUE(rec.wait([&] { return rec.frames.size() >= 3; })) << "releasing lets it go on";
  pelm_capture_thread_release(t);
  EXPECT_EQ(rec.destroyed, 1);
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
  pelm_capture_thread_release(t);
  EXPECT_EQ(rec.destroyed, 1);
}

// Without an X server the capturer cannot be made: the thread retries and
// logs, and a release stops it.
TEST(CaptureWithoutServer, CreationIsRetriedUntilReleased) {
  DisplayEnv env(":65000");
  auto power = std::make_shared<linux_host::power::FixturePower>(
      linux_host::power::FixturePower::Script{.create_result = 5});
  linux_host::power::set_system_for_tests(power);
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
  linux_host::power::set_system_for_tests(nullptr);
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
  std::thread::id frame_thread;
  pelm_capture_callbacks table() {
    pelm_capture_callbacks t{};
    t.on_frame = [](void* ud, pelm_capture_frame* f) {
      auto* r = static_cast<DesktopRecorder*>(ud);
      ++r->frames;
      r->width = pelm_capture_frame_width(f);
      r->frame_thread = std::this_thread::get_id();
      pelm_capture_frame_release(f);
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
  for (int i = 0; i < 5; ++i) EXPECT_EQ(pelm_desktop_capturer_capture_frame(c), 0);
  EXPECT_EQ(rec.frames + rec.failures, 5);
  EXPECT_GE(rec.frames, 4);
  EXPECT_EQ(rec.width, 640);
  EXPECT_EQ(rec.frame_thread, std::this_thread::get_id());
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
