// What a one-shot window screenshot asks of the platform: the
// screen-recording check, the element-to-window-id call and the few element
// reads around it, the shareable content (windows and displays), a content
// filter with its point-to-pixel scale, the screenshot call that answers
// through a completion handler, the window list's entry for one window, and
// the drawing of an image into an RGBA bitmap.
//
// The product answers from the session's WindowCapture (below), which the
// session's chooser picks (linux-host/session/chooser.hpp): the X server
// named by DISPLAY (facilities/x11/x_capture.hpp), where a window id is an X
// window id, the windows are the window manager's client list and the
// viewable top-level windows, the displays are the XRandR monitors, one
// point is one pixel, and the pixels come from the window itself (or, under
// a compositing manager, from its off-screen pixmap).
// Elements are opaque pointers read through the bridge the accessibility
// backend installs; without one, the element-to-window-id call is missing.
//
// Builds with test hooks can drive everything from a process-wide fixture
// instead (set_fixture): elements then point at a FixtureElement unless a
// bridge maps another element type, and a call named in the fixture's
// `throw_at` raises PlatformException, the stand-in for the platform's
// exception type.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "linux-host/desktop/displays.hpp"

namespace linux_host::screen_capture {

// Accessibility error numbers the reads return.
inline constexpr std::int32_t kAxSuccess = 0;
inline constexpr std::int32_t kAxFailure = -25200;
inline constexpr std::int32_t kAxInvalidElement = -25202;
inline constexpr std::int32_t kAxNoValue = -25212;

// The window-list option that asks for one given window.
inline constexpr std::uint32_t kWindowListIncludingWindow = 8;
// The pixel format a screenshot is asked for: 'BGRA'.
inline constexpr std::uint32_t kPixelFormatBgra = 1111970369;

// A rectangle in global display coordinates, as the displays' bounds.
using Rect = display::Rect;

class PlatformException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// ---- Elements ----

// What "AXMinimized" reads as.
enum class MinimizedRead { Unreadable, False, True, NotBoolean };

#ifdef PELM_TEST_HOOKS
struct FixtureElement {
  std::int32_t window_id_error = kAxSuccess;
  std::uint32_t window_id = 0;
  std::int32_t pid_error = kAxSuccess;
  std::int32_t pid = 0;
  MinimizedRead minimized = MinimizedRead::False;
  // The result of reading "AXRole" (the value itself is not looked at).
  std::int32_t role_error = kAxSuccess;
};
#endif

// How the capture reads the accessibility backend's elements. Each read
// returns an accessibility error number (kAxSuccess when it answered).
class ElementBridge {
 public:
  virtual ~ElementBridge() = default;
  // The X window id of the window the element stands for (the number the
  // backend's window list gives it); 0 or an error when it has none.
  virtual std::int32_t window_id(const void* element, std::uint32_t* out) = 0;
  // The pid of the element's application, which must be the window's
  // _NET_WM_PID for the window to be found.
  virtual std::int32_t pid(const void* element, std::int32_t* out) = 0;
  virtual std::int32_t minimized(const void* element, MinimizedRead* out) = 0;
  // Whether the element still answers (reading its role).
  virtual std::int32_t role(const void* element) = 0;
};

// The reads of the elements the capture is given. With test hooks nullptr
// restores the bridge that reads FixtureElement pointers; in the product
// nullptr leaves no bridge, and the window-id call is missing.
void set_element_bridge(std::shared_ptr<ElementBridge> bridge);

// The call that gives an element's window id: present once a bridge is set
// (with a fixture, when the fixture says the system has it).
using WindowIdFunction = std::int32_t (*)(const void* element, std::uint32_t* window_id);
WindowIdFunction lookup_window_id_function();
// The bridge's window-id call, and whether a bridge is set, for the lookup
// above.
WindowIdFunction bridge_window_id_function();
bool has_element_bridge();
std::int32_t element_pid(const void* element, std::int32_t* pid);
std::int32_t copy_minimized(const void* element, MinimizedRead* value);
std::int32_t copy_role(const void* element);

// ---- Shareable content ----

struct ContentWindow {
  std::uint32_t window_id = 0;
  std::int32_t owner_pid = 0;
  Rect frame;
  // The window filter's pixels per point and its content rectangle (by
  // default the frame's size at the origin).
  double filter_scale = 2.0;
  std::optional<Rect> content_rect;
  // Iconified by the window manager (it then has no pixels to give).
  bool minimized = false;
};

struct ContentDisplay {
  Rect frame;
  double scale = 2.0;
};

struct ShareableContent {
  std::vector<ContentWindow> windows;
  std::vector<ContentDisplay> displays;
};

// Why a screenshot gave no pixels although the system answered.
enum class Refusal {
  None,
  // Part of the window is covered by another window or lies off the screen,
  // and the server keeps no image of that part.
  Obscured,
  // The window went away while it was being read.
  Gone,
};

// The delivered screenshot. `rgba` is what drawing it into a premultiplied
// RGBA bitmap gives (with a fixture, empty means a synthetic opaque pattern
// of the size). A refused screenshot has no pixels.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
  Refusal refusal = Refusal::None;
};

struct WindowInfo {
  // Absent keys or values of the wrong type.
  std::optional<std::int64_t> number;
  std::optional<std::int64_t> owner_pid;
  std::optional<Rect> bounds;
};

#ifdef PELM_TEST_HOOKS
// How a completion handler is answered: at once on the calling thread, or
// held until a test calls deliver_held (possibly never, for time-outs).
enum class Delivery { Immediately, Held };

enum class Call {
  Preflight,
  Lookup,
  ShareableContent,
  Screenshot,
  WindowList,
  Draw,
};

struct Fixture {
  bool screen_capture_access = true;
  bool window_id_function = true;
  // Nothing: the content handler is given none.
  std::optional<ShareableContent> content = ShareableContent{};
  Delivery content_delivery = Delivery::Immediately;
  bool deliver_image = true;
  // The delivered image's size; by default the size the configuration asks.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> image_size;
  // Premultiplied RGBA of the delivered image (must fit its size).
  std::vector<std::uint8_t> image_rgba;
  Delivery image_delivery = Delivery::Immediately;
  // Runs as the screenshot is taken, before its handler is answered: the
  // place for a test to move, resize or close the window, or to withdraw
  // access.
  std::function<void()> on_screenshot;
  // Entries of the window list; nothing: built from the content's windows
  // at the time of the call.
  std::optional<std::vector<WindowInfo>> window_list;
  bool bitmap_fails = false;
  std::optional<Call> throw_at;
};

// Replaces the fixture (and drops held handlers); from then on every call
// answers from it.
void set_fixture(Fixture fixture);
// Runs `change` on the fixture under its lock.
void update_fixture(const std::function<void(Fixture&)>& change);
// An empty fixture and the fixture's element bridge.
void reset();
// Answers from the X server of DISPLAY again, as the product does.
void use_x_server();
#endif

bool preflight_screen_capture_access();

// A Wayland desktop does not say where a window of its own clients is.
// The accessibility backend names such a window by an id of this range
// (note_unplaced_window), and the shareable content lists it with no frame,
// so that a screenshot of it answers that its region is unavailable rather
// than crop a wrong part of the screen. unplaced_windows() says whether the
// session's desktop has such windows.
inline constexpr std::uint32_t kUnplacedWindowBase = 0xFF000000;
bool unplaced_windows();
// Whether it has them is the session's chooser's to decide, from the
// capture it picks for the desktop (system_capture, below): it puts its
// decision here as it is loaded, and the decision is made at the first
// question and kept, whoever asks it first (the accessibility backend may
// ask before anything else of the chooser is used). A program without the
// chooser has no such windows.
using UnplacedWindowsDecision = bool (*)();
void decide_unplaced_windows_by(UnplacedWindowsDecision decision);
void note_unplaced_window(std::uint32_t window_id, std::int32_t owner_pid);
// The windows noted so far (the shareable content lists them).
std::vector<ContentWindow> noted_unplaced_windows();

using ContentHandler = std::function<void(std::shared_ptr<const ShareableContent>)>;
void get_shareable_content(bool exclude_desktop_windows, bool on_screen_windows_only,
                           ContentHandler handler);

struct ContentFilter {
  bool whole_display = false;
  ContentDisplay display;
  ContentWindow window;
  double point_pixel_scale() const;
  Rect content_rect() const;
};
ContentFilter display_filter(const ContentDisplay& display);
ContentFilter window_filter(const ContentWindow& window);

struct StreamConfiguration {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool shows_cursor = true;
  bool ignore_single_window_shadow = false;
  bool opaque = false;
  bool srgb = false;
  std::uint32_t pixel_format = 0;
  std::optional<Rect> source_rect;
  std::optional<Rect> destination_rect;
};

using ImageHandler = std::function<void(std::shared_ptr<const Image>)>;
void capture_image(const ContentFilter& filter, const StreamConfiguration& configuration,
                   ImageHandler handler);
#ifdef PELM_TEST_HOOKS
// The configuration of the last screenshot asked for.
std::optional<StreamConfiguration> last_configuration();
// How many screenshots were asked for since the fixture was set.
std::size_t screenshots_asked();
#endif

std::vector<WindowInfo> copy_window_info(std::uint32_t options, std::uint32_t window_id);

// Draws `image` into `out` as premultiplied RGBA of width × height pixels;
// false when the bitmap cannot be made.
bool draw_image(const Image& image, std::uint32_t width, std::uint32_t height,
                std::vector<std::uint8_t>& out);

// What the calls above answer from outside a fixture: the windows and
// displays of the session's display server.
class WindowCapture {
 public:
  virtual ~WindowCapture() = default;
  virtual void shareable_content(ContentHandler handler) = 0;
  virtual void capture_image(const ContentFilter& filter, const StreamConfiguration& configuration,
                             ImageHandler handler) = 0;
  virtual std::vector<WindowInfo> window_info(std::uint32_t options, std::uint32_t window_id) = 0;
};

// The capture of this process's desktop, as the session's chooser picks it
// (linux-host/session/): the windows it reads, and whether the desktop has
// windows of no known place beside them (a Wayland compositor's own clients
// beside what its X server shows).
struct SessionCapture {
  std::shared_ptr<WindowCapture> windows;
  bool unplaced_windows = false;
};
const SessionCapture& system_capture();

#ifdef PELM_TEST_HOOKS
// Answers the oldest held handler (content or image) with what the fixture
// says now, waiting up to `wait` for one to be held. False when none came.
bool deliver_held(std::chrono::milliseconds wait);
std::size_t held_handlers();

// The synthetic pattern's premultiplied RGBA pixel at (x, y).
std::uint32_t pattern_pixel(std::uint32_t x, std::uint32_t y);
#endif

}  // namespace linux_host::screen_capture
