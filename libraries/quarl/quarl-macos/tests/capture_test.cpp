#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "libraries/quarl/quarl-macos/src/capture/native_capture.hpp"
#include "libraries/quarl/quarl-macos/src/capture/pixels.hpp"
#include "libraries/quarl/quarl-macos/src/capture/window_capture.hpp"
#include "linux-host/desktop/screen_capture.hpp"

namespace sc = linux_host::screen_capture;
namespace qc = quarl_macos::capture;
using quarl_core::provider::WindowCapture;
using quarl_core::provider::WindowCaptureError;

namespace quarl_core::provider {
void PrintTo(WindowCaptureError e, std::ostream* os) { *os << to_string(e); }
}  // namespace quarl_core::provider

namespace {

constexpr std::uint32_t kWindow = 42;
constexpr std::int32_t kPid = 100;

// One window of 300 × 200 points at (10, 20) on a 1920 × 1080 display, two
// pixels per point, beside a second display to its right.
sc::Fixture standard_fixture() {
  sc::Fixture f;
  sc::ShareableContent content;
  content.windows.push_back({7, kPid, {0, 0, 50, 50}});            // same pid, other window
  content.windows.push_back({kWindow, kPid + 1, {0, 0, 50, 50}});  // same id, other app
  content.windows.push_back({kWindow, kPid, {10, 20, 300, 200}});
  content.displays.push_back({{0, 0, 1920, 1080}, 2.0});
  content.displays.push_back({{1920, 0, 1280, 800}, 1.0});
  f.content = content;
  return f;
}

sc::FixtureElement standard_element() {
  sc::FixtureElement e;
  e.window_id = kWindow;
  e.pid = kPid;
  return e;
}

struct NativeResult {
  std::int32_t status = -1;
  std::uint8_t* pixels = nullptr;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  double x = 0, y = 0, w = 0, h = 0;
  std::uint8_t exact = 0;
  ~NativeResult() { std::free(pixels); }
};

void run_native(const sc::FixtureElement& element, bool crop, NativeResult& r) {
  r.status = pelm_capture_ax_window(&element, crop ? 1 : 0, qc::kMaxCapturePixels, &r.pixels,
                                    &r.width, &r.height, &r.x, &r.y, &r.w, &r.h, &r.exact);
}

class CaptureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sc::reset();
    sc::set_fixture(standard_fixture());
    element = standard_element();
  }
  void TearDown() override {
    qc::set_capture_wait_for_tests(qc::kCaptureWait);
    sc::reset();
  }
  std::expected<WindowCapture, WindowCaptureError> capture(bool crop) {
    return qc::capture_resolved_window(qc::ResolvedElement{&element, "AXWindow"}, crop);
  }
  sc::FixtureElement element;
};

sc::ContentWindow& target(sc::Fixture& f) { return f.content->windows[2]; }

TEST_F(CaptureTest, AWindowComesBackAsStraightRgbaWithItsFrame) {
  const auto r = capture(false);
  ASSERT_TRUE(r.has_value()) << quarl_core::provider::to_string(r.error());
  EXPECT_EQ(r->width, 600u);
  EXPECT_EQ(r->height, 400u);
  EXPECT_FLOAT_EQ(r->scale, 2.0f);
  EXPECT_EQ(r->x, 10);
  EXPECT_EQ(r->y, 20);
  EXPECT_EQ(r->frame_width, 300u);
  EXPECT_EQ(r->frame_height, 200u);
  EXPECT_TRUE(r->geometry_exact);
  ASSERT_EQ(r->pixels.size(), 600u * 400u * 4u);
  for (const auto& [px, py] : std::vector<std::pair<std::uint32_t, std::uint32_t>>{
           {0, 0}, {599, 0}, {0, 399}, {321, 123}}) {
    const std::uint32_t p = sc::pattern_pixel(px, py);
    const std::uint8_t* at = r->pixels.data() + (py * 600 + px) * 4;
    EXPECT_EQ(at[0], p >> 24);
    EXPECT_EQ(at[1], (p >> 16) & 0xFF);
    EXPECT_EQ(at[2], (p >> 8) & 0xFF);
    EXPECT_EQ(at[3], 0xFF);
  }
  const auto config = sc::last_configuration();
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->width, 600u);
  EXPECT_EQ(config->height, 400u);
  EXPECT_FALSE(config->shows_cursor);
  EXPECT_TRUE(config->ignore_single_window_shadow);
  EXPECT_TRUE(config->opaque);
  EXPECT_TRUE(config->srgb);
  EXPECT_EQ(config->pixel_format, 1111970369u);
  EXPECT_FALSE(config->source_rect.has_value());
  EXPECT_FALSE(config->destination_rect.has_value());
}

TEST_F(CaptureTest, ADesktopCropTakesTheDisplaysScaleAndADisplayRelativeSource) {
  sc::update_fixture([](sc::Fixture& f) { target(f).frame = {2000, 100, 400, 300}; });
  const auto r = capture(true);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->width, 400u);  // the second display has one pixel per point
  EXPECT_EQ(r->height, 300u);
  EXPECT_EQ(r->x, 2000);
  EXPECT_TRUE(r->geometry_exact);
  const auto config = sc::last_configuration();
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(config->source_rect, (sc::Rect{80, 100, 400, 300}));
  EXPECT_EQ(config->destination_rect, (sc::Rect{0, 0, 400, 300}));
}

TEST_F(CaptureTest, EveryFailureHasItsStatusAndError) {
  struct Case {
    const char* what;
    std::function<void(sc::Fixture&, sc::FixtureElement&)> change;
    bool crop;
    std::int32_t status;
    WindowCaptureError error;
  };
  using E = WindowCaptureError;
  auto moves_during_capture = [](sc::Fixture& f, sc::FixtureElement&) {
    f.on_screenshot = [] { sc::update_fixture([](sc::Fixture& g) { target(g).frame.x += 1; }); };
  };
  const std::vector<Case> cases = {
      {"no screen-recording access", [](auto& f, auto&) { f.screen_capture_access = false; }, false,
       3, E::CapturePermissionDenied},
      {"no window-id call", [](auto& f, auto&) { f.window_id_function = false; }, false, 1,
       E::UnsupportedSource},
      {"window id unreadable", [](auto&, auto& e) { e.window_id_error = sc::kAxInvalidElement; },
       false, 9, E::StaleRef},
      {"pid unreadable", [](auto&, auto& e) { e.pid_error = sc::kAxFailure; }, false, 9,
       E::StaleRef},
      {"window id 0", [](auto&, auto& e) { e.window_id = 0; }, false, 9, E::StaleRef},
      {"minimized", [](auto&, auto& e) { e.minimized = sc::MinimizedRead::True; }, false, 4,
       E::WindowMinimized},
      {"no content", [](auto& f, auto&) { f.content.reset(); }, false, 2, E::WindowUnavailable},
      {"window not among the content", [](auto&, auto& e) { e.window_id = 8; }, false, 2,
       E::WindowUnavailable},
      {"frame not finite", [](auto& f, auto&) { target(f).frame.y = NAN; }, false, 7,
       E::RegionUnavailable},
      {"frame empty", [](auto& f, auto&) { target(f).frame.width = 0; }, false, 7,
       E::RegionUnavailable},
      {"crop across two displays", [](auto& f, auto&) { target(f).frame.x = 1800; }, true, 7,
       E::RegionUnavailable},
      {"requested above the pixel limit",
       [](auto& f, auto&) {
         target(f).frame = {0, 0, 10000, 10000};
       },
       false, 6, E::ImageTooLarge},
      {"requested below one pixel", [](auto& f, auto&) { target(f).filter_scale = 0.001; }, false,
       6, E::ImageTooLarge},
      {"no image", [](auto& f, auto&) { f.deliver_image = false; }, false, 8, E::CaptureFailed},
      {"no image, access withdrawn meanwhile",
       [](auto& f, auto&) {
         f.deliver_image = false;
         f.on_screenshot = [] {
           sc::update_fixture([](sc::Fixture& g) { g.screen_capture_access = false; });
         };
       },
       false, 3, E::CapturePermissionDenied},
      {"element no longer answers", [](auto&, auto& e) { e.role_error = sc::kAxInvalidElement; },
       false, 9, E::StaleRef},
      {"window moved during the capture", moves_during_capture, false, 5, E::WindowChanged},
      {"window left the window list",
       [](auto& f, auto&) { f.window_list = std::vector<sc::WindowInfo>{}; }, false, 5,
       E::WindowChanged},
      {"window list entry without bounds",
       [](auto& f, auto&) {
         f.window_list = std::vector<sc::WindowInfo>{{kWindow, kPid, std::nullopt}};
       },
       false, 5, E::WindowChanged},
      {"delivered image above the pixel limit",
       [](auto& f, auto&) {
         f.image_size = std::pair{8000u, 5000u};
       },
       false, 6, E::ImageTooLarge},
      {"delivered image empty",
       [](auto& f, auto&) {
         f.image_size = std::pair{0u, 400u};
       },
       false, 6, E::ImageTooLarge},
      {"bitmap cannot be made", [](auto& f, auto&) { f.bitmap_fails = true; }, false, 8,
       E::CaptureFailed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sc::Fixture f = standard_fixture();
    element = standard_element();
    c.change(f, element);
    sc::set_fixture(f);
    NativeResult native;
    run_native(element, c.crop, native);
    EXPECT_EQ(native.status, c.status);
    EXPECT_EQ(native.pixels, nullptr);

    sc::set_fixture(f);
    const auto r = capture(c.crop);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST_F(CaptureTest, NoAccessIsReportedBeforeTheWindowIsLookedUp) {
  sc::update_fixture([](sc::Fixture& f) {
    f.screen_capture_access = false;
    f.throw_at = sc::Call::Lookup;  // would give status 8 if reached
  });
  NativeResult r;
  run_native(element, false, r);
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(sc::screenshots_asked(), 0u);
}

TEST_F(CaptureTest, AMinimizedReadThatIsNoTrueBooleanDoesNotStopTheCapture) {
  for (const auto read :
       {sc::MinimizedRead::Unreadable, sc::MinimizedRead::NotBoolean, sc::MinimizedRead::False}) {
    element.minimized = read;
    EXPECT_TRUE(capture(false).has_value()) << static_cast<int>(read);
  }
}

TEST_F(CaptureTest, APlatformExceptionAnywhereGivesStatus8) {
  for (const auto call : {sc::Call::Preflight, sc::Call::Lookup, sc::Call::ShareableContent,
                          sc::Call::Screenshot, sc::Call::WindowList, sc::Call::Draw}) {
    sc::Fixture f = standard_fixture();
    f.throw_at = call;
    sc::set_fixture(f);
    NativeResult r;
    run_native(element, false, r);
    EXPECT_EQ(r.status, 8) << static_cast<int>(call);
    EXPECT_EQ(r.pixels, nullptr);
  }
}

TEST_F(CaptureTest, NullOutputsAreRefusedWithoutAskingTheSystem) {
  sc::update_fixture([](sc::Fixture& f) { f.throw_at = sc::Call::Preflight; });
  std::uint8_t* pixels = reinterpret_cast<std::uint8_t*>(&element);
  std::uint32_t w = 0, h = 0;
  double x = 0, y = 0, fw = 0, fh = 0;
  EXPECT_EQ(pelm_capture_ax_window(&element, 0, 100, &pixels, &w, &h, &x, &y, &fw, &fh, nullptr),
            8);
  EXPECT_EQ(pixels, nullptr);
  EXPECT_EQ(pelm_capture_ax_window(&element, 0, 100, nullptr, &w, &h, &x, &y, &fw, &fh, nullptr),
            8);
}

TEST_F(CaptureTest, WaitsThatRunOutGiveStatus8AndALateAnswerIsHarmless) {
  qc::set_capture_wait_for_tests(std::chrono::milliseconds(20));
  for (const bool content_held : {true, false}) {
    SCOPED_TRACE(content_held ? "content" : "image");
    sc::Fixture f = standard_fixture();
    (content_held ? f.content_delivery : f.image_delivery) = sc::Delivery::Held;
    sc::set_fixture(f);
    {
      NativeResult r;
      run_native(element, false, r);
      EXPECT_EQ(r.status, 8);
    }
    // The handler answers after the call has returned and its frame is gone.
    EXPECT_TRUE(sc::deliver_held(std::chrono::milliseconds(0)));
  }
}

TEST_F(CaptureTest, HandlersMayAnswerFromAnotherThread) {
  sc::update_fixture([](sc::Fixture& f) {
    f.content_delivery = sc::Delivery::Held;
    f.image_delivery = sc::Delivery::Held;
  });
  std::expected<WindowCapture, WindowCaptureError> result =
      std::unexpected(WindowCaptureError::CaptureFailed);
  std::thread worker([&] { result = capture(false); });
  EXPECT_TRUE(sc::deliver_held(std::chrono::seconds(30)));
  EXPECT_TRUE(sc::deliver_held(std::chrono::seconds(30)));
  worker.join();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->width, 600u);
}

TEST_F(CaptureTest, ExactnessFollowsTheDeliveredSizeAndTheWindowsContent) {
  struct Case {
    const char* what;
    std::function<void(sc::Fixture&)> change;
    bool crop;
    bool exact;
    std::uint32_t width;
  };
  const std::vector<Case> cases = {
      {"as asked", [](auto&) {}, false, true, 600},
      {"delivered smaller",
       [](auto& f) {
         f.image_size = std::pair{598u, 400u};
       },
       false, false, 598},
      {"content rectangle not the frame",
       [](auto& f) {
         target(f).content_rect = sc::Rect{0, 0, 299, 200};
       },
       false, false, 600},
      {"content rectangle does not matter to a crop",
       [](auto& f) {
         target(f).content_rect = sc::Rect{0, 0, 299, 200};
       },
       true, true, 600},
      {"frame origin at x = 10.4", [](auto& f) { target(f).frame.x = 10.4; }, false, false, 600},
      {"side off by less than the tolerance", [](auto& f) { target(f).frame.width = 300.0004; },
       false, true, 600},
      {"half a point rounds the request up", [](auto& f) { target(f).frame.width = 300.25; }, false,
       false, 601},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    sc::Fixture f = standard_fixture();
    c.change(f);
    sc::set_fixture(f);
    const auto r = capture(c.crop);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->geometry_exact, c.exact);
    EXPECT_EQ(r->width, c.width);
    EXPECT_EQ(r->pixels.size(), std::size_t{r->width} * r->height * 4);
  }
}

TEST_F(CaptureTest, PremultipliedPixelsComeBackStraight) {
  sc::update_fixture([](sc::Fixture& f) {
    target(f).frame = {0, 0, 2, 1};
    target(f).filter_scale = 1.0;
    f.image_rgba = {64, 32, 0, 128, 10, 20, 30, 0};
  });
  const auto r = capture(false);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->pixels, (std::vector<std::uint8_t>{128, 64, 0, 128, 10, 20, 30, 0}));
}

TEST(CaptureStatus, EachStatusMapsToItsError) {
  using E = WindowCaptureError;
  const std::vector<std::pair<std::int32_t, E>> table = {
      {1, E::UnsupportedSource}, {2, E::WindowUnavailable}, {3, E::CapturePermissionDenied},
      {4, E::WindowMinimized},   {5, E::WindowChanged},     {6, E::ImageTooLarge},
      {7, E::RegionUnavailable}, {8, E::CaptureFailed},     {9, E::StaleRef},
      {10, E::CaptureFailed},    {-1, E::CaptureFailed},    {255, E::CaptureFailed}};
  for (const auto& [status, error] : table) {
    EXPECT_EQ(qc::map_capture_status(status), error) << status;
  }
}

// A platform capture that counts its calls and hands back what a test says.
struct FakeNative {
  static inline int calls = 0;
  static inline std::int32_t status = 0;
  static inline bool give_buffer = true;
  static std::int32_t run(const void*, std::int32_t, std::uint64_t max, std::uint8_t** pixels,
                          std::uint32_t* w, std::uint32_t* h, double* x, double* y, double* fw,
                          double* fh, std::uint8_t* exact) {
    ++calls;
    EXPECT_EQ(max, 32'000'000u);
    *pixels = give_buffer ? static_cast<std::uint8_t*>(std::calloc(16, 1)) : nullptr;
    *w = 2;
    *h = 2;
    *x = 0;
    *y = 0;
    *fw = 1;
    *fh = 1;
    *exact = 1;
    return status;
  }
};

TEST(CaptureResolvedWindow, OnlyWindowsReachThePlatformCapture) {
  using E = WindowCaptureError;
  const int element = 0;
  struct Case {
    std::optional<qc::ResolvedElement> resolved;
    E error;
  };
  const std::vector<Case> cases = {
      {std::nullopt, E::StaleRef},
      {qc::ResolvedElement{&element, "AXButton"}, E::WindowUnavailable},
      {qc::ResolvedElement{&element, "AXSheet"}, E::WindowUnavailable},
      {qc::ResolvedElement{&element, "axwindow"}, E::WindowUnavailable},
      {qc::ResolvedElement{&element, std::nullopt}, E::WindowUnavailable},
  };
  FakeNative::calls = 0;
  for (const Case& c : cases) {
    const auto r = qc::capture_resolved_window(c.resolved, false, &FakeNative::run);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), c.error);
  }
  EXPECT_EQ(FakeNative::calls, 0);

  FakeNative::status = 6;
  FakeNative::give_buffer = true;  // a buffer beside a failure is freed
  auto r = qc::capture_resolved_window(qc::ResolvedElement{&element, "AXWindow"}, false,
                                       &FakeNative::run);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), E::ImageTooLarge);
  FakeNative::status = 0;
  FakeNative::give_buffer = false;
  r = qc::capture_resolved_window(qc::ResolvedElement{&element, "AXWindow"}, false,
                                  &FakeNative::run);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), E::CaptureFailed);
  EXPECT_EQ(FakeNative::calls, 2);
  FakeNative::give_buffer = true;
}

TEST(FinishCapture, OutputsOutsideTheirRangesFail) {
  struct Case {
    const char* what;
    std::uint32_t w, h;
    double x, y, fw, fh;
    bool null_buffer = false;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {"no buffer", 2, 2, 0, 0, 1, 1, true},
      {"width 0", 0, 2, 0, 0, 1, 1},
      {"height 0", 2, 0, 0, 0, 1, 1},
      {"above 32,000,000 pixels", 32'000'001, 1, 0, 0, 1, 1},
      {"x not finite", 2, 2, NAN, 0, 1, 1},
      {"x above the 32-bit range", 2, 2, 2147483648.0, 0, 1, 1},
      {"y below the 32-bit range", 2, 2, 0, -2147483649.0, 1, 1},
      {"frame width below 1", 2, 2, 0, 0, 0.5, 1},
      {"frame height above 32 bits", 2, 2, 0, 0, 1, 4294967296.0},
      {"frame height infinite", 2, 2, 0, 0, 1, inf},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Never read past the buffer: only the checks are under test.
    auto* buffer = c.null_buffer ? nullptr : static_cast<std::uint8_t*>(std::malloc(16));
    const auto r = qc::finish_capture(buffer, c.w, c.h, c.x, c.y, c.fw, c.fh, true);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), WindowCaptureError::CaptureFailed);
  }
}

TEST(FinishCapture, FrameValuesRoundHalfAwayAndExactnessNeedsWholeValues) {
  struct Case {
    double x, y, fw, fh;
    std::int32_t rx, ry;
    std::uint32_t rfw, rfh;
    bool exact;
  };
  const std::vector<Case> cases = {
      {10.4, 20, 300, 200, 10, 20, 300, 200, false},
      {-10.5, 20.5, 300, 200, -11, 21, 300, 200, false},
      {-3.0005, 7.0009, 300.0002, 1.0, -3, 7, 300, 1, true},
      {10.9995, 0, 300, 200, 11, 0, 300, 200, false},
      {-2147483648.0, 2147483647.0, 4294967295.0, 1, INT32_MIN, INT32_MAX, 4294967295u, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.x);
    auto* buffer = static_cast<std::uint8_t*>(std::malloc(4));
    std::memcpy(buffer, "\x01\x02\x03\x04", 4);
    const auto r = qc::finish_capture(buffer, 1, 1, c.x, c.y, c.fw, c.fh, true);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->x, c.rx);
    EXPECT_EQ(r->y, c.ry);
    EXPECT_EQ(r->frame_width, c.rfw);
    EXPECT_EQ(r->frame_height, c.rfh);
    EXPECT_EQ(r->geometry_exact, c.exact);
    EXPECT_EQ(r->pixels, (std::vector<std::uint8_t>{1, 2, 3, 4}));
    EXPECT_FLOAT_EQ(r->scale, static_cast<float>(1.0 / c.fw));
  }
  auto* buffer = static_cast<std::uint8_t*>(std::calloc(4, 1));
  const auto r = qc::finish_capture(buffer, 1, 1, 0, 0, 1, 1, false);
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->geometry_exact) << "the platform's flag counts too";
}

TEST(Unpremultiply, ColoursComeBackExactlyAtTheEdgesOfAlpha) {
  struct Case {
    std::vector<std::uint8_t> in;
    std::vector<std::uint8_t> out;
  };
  const std::vector<Case> cases = {
      {{64, 0, 255, 128}, {128, 0, 255, 128}},   // (64 × 255 + 64) / 128 = 128; 255 capped
      {{9, 200, 3, 0}, {9, 200, 3, 0}},          // alpha 0 stays as it is
      {{9, 200, 3, 255}, {9, 200, 3, 255}},      // alpha 255 stays as it is
      {{0, 1, 2, 1}, {0, 255, 255, 1}},          // alpha 1: 1 → 255, 2 capped
      {{254, 127, 1, 254}, {255, 128, 1, 254}},  // alpha 254
      {{1, 2, 3, 4, 5}, {64, 128, 191, 4, 5}},   // a trailing partial pixel is left alone
  };
  for (const Case& c : cases) {
    std::vector<std::uint8_t> bytes = c.in;
    qc::unpremultiply_rgba(bytes);
    EXPECT_EQ(bytes, c.out);
  }
  // Premultiplying and undoing it gives every straight value back within one
  // step wherever alpha keeps at least half the precision.
  for (unsigned a = 128; a <= 255; ++a) {
    for (unsigned s = 0; s <= 255; ++s) {
      std::vector<std::uint8_t> px = {static_cast<std::uint8_t>((s * a + 127) / 255), 0, 0,
                                      static_cast<std::uint8_t>(a)};
      qc::unpremultiply_rgba(px);
      ASSERT_LE(std::abs(int{px[0]} - int(s)), 1) << "a=" << a << " s=" << s;
    }
  }
}

TEST(RequestedPixelSize, SidesRoundHalfAwayAndStayWithinTheLimits) {
  struct Case {
    double w, h, scale;
    std::uint64_t max;
    std::optional<qc::PixelSize> size;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const std::vector<Case> cases = {
      {300, 200, 2, 32'000'000, qc::PixelSize{600, 400}},
      {300.25, 200.2, 2, 32'000'000, qc::PixelSize{601, 400}},
      {0.5, 1, 1, 32'000'000, qc::PixelSize{1, 1}},
      {0.49, 1, 1, 32'000'000, std::nullopt},
      {inf, 1, 1, 32'000'000, std::nullopt},
      {1, 1, NAN, 32'000'000, std::nullopt},
      {4294967295.0, 1, 1, UINT64_MAX, qc::PixelSize{4294967295u, 1}},
      {4294967296.0, 1, 1, UINT64_MAX, std::nullopt},
      {4000, 8000, 1, 32'000'000, qc::PixelSize{4000, 8000}},
      {4000, 8001, 1, 32'000'000, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(qc::requested_pixel_size(c.w, c.h, c.scale, c.max), c.size) << c.w << "x" << c.h;
  }
  EXPECT_TRUE(qc::delivered_size_fits(4000, 8000, 32'000'000));
  EXPECT_FALSE(qc::delivered_size_fits(4001, 8000, 32'000'000));
  EXPECT_FALSE(qc::delivered_size_fits(1, 0, 32'000'000));
  EXPECT_FALSE(qc::delivered_size_fits(4294967296u, 1, UINT64_MAX));
}

}  // namespace
