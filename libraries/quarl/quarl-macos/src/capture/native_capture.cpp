#include "libraries/quarl/quarl-macos/src/capture/native_capture.hpp"

#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "libraries/quarl/quarl-macos/src/capture/pixels.hpp"
#include "linux-host/desktop/screen_capture.hpp"
#include "pelm-base/src/log/log.hpp"

namespace sc = linux_host::screen_capture;

namespace quarl_macos::capture {
namespace {

std::atomic<std::int64_t> g_wait_ns{kCaptureWait.count()};

// A completion handler's result slot and its signal. Both the waiting call
// and the handler hold it, so a handler that answers after the wait ran out
// fills a slot nobody reads any more, never freed memory.
template <class T>
struct Slot {
  std::mutex mutex;
  std::condition_variable signalled;
  bool done = false;
  std::shared_ptr<const T> value;

  void fill(std::shared_ptr<const T> v) {
    {
      std::lock_guard lock(mutex);
      value = std::move(v);
      done = true;
    }
    signalled.notify_all();
  }
  // False when the wait ran out.
  bool wait() {
    std::unique_lock lock(mutex);
    return signalled.wait_for(lock, std::chrono::nanoseconds(g_wait_ns.load()),
                              [this] { return done; });
  }
};

bool finite_rect(const sc::Rect& r) {
  return std::isfinite(r.x) && std::isfinite(r.y) && std::isfinite(r.width) &&
         std::isfinite(r.height);
}

bool contains(const sc::Rect& outer, const sc::Rect& inner) {
  return inner.x >= outer.x && inner.y >= outer.y &&
         inner.x + inner.width <= outer.x + outer.width &&
         inner.y + inner.height <= outer.y + outer.height;
}

struct Outputs {
  std::uint8_t** pixels;
  std::uint32_t* width;
  std::uint32_t* height;
  double* x;
  double* y;
  double* frame_width;
  double* frame_height;
  std::uint8_t* exact;
};

std::int32_t capture(const void* element, bool desktop_crop, std::uint64_t max_pixels,
                     const Outputs& out) {
  if (!sc::preflight_screen_capture_access()) return kPelmCaptureNoAccess;

  const sc::WindowIdFunction window_id_of = sc::lookup_window_id_function();
  if (!window_id_of) return kPelmCaptureNoWindowIdFunction;

  std::uint32_t window_id = 0;
  std::int32_t pid = 0;
  if (window_id_of(element, &window_id) != sc::kAxSuccess) return kPelmCaptureElementGone;
  if (sc::element_pid(element, &pid) != sc::kAxSuccess || window_id == 0) {
    return kPelmCaptureElementGone;
  }

  sc::MinimizedRead minimized = sc::MinimizedRead::False;
  if (sc::copy_minimized(element, &minimized) == sc::kAxSuccess &&
      minimized == sc::MinimizedRead::True) {
    return kPelmCaptureMinimized;
  }

  auto content_slot = std::make_shared<Slot<sc::ShareableContent>>();
  sc::ContentHandler content_handler = [content_slot](auto content) {
    content_slot->fill(std::move(content));
  };
  sc::get_shareable_content(false, false, std::move(content_handler));
  if (!content_slot->wait()) return kPelmCaptureFailed;
  std::shared_ptr<const sc::ShareableContent> content;
  {
    std::lock_guard lock(content_slot->mutex);
    content = content_slot->value;
  }
  if (!content) return kPelmCaptureWindowNotFound;

  const sc::ContentWindow* window = nullptr;
  for (const sc::ContentWindow& w : content->windows) {
    if (w.window_id == window_id && w.owner_pid == pid) {
      window = &w;
      break;
    }
  }
  if (!window) return kPelmCaptureWindowNotFound;
  // The window manager's iconic state: such a window has no pixels to give,
  // whatever the element says.
  if (window->minimized) return kPelmCaptureMinimized;

  const sc::Rect frame = window->frame;
  if (!finite_rect(frame) || !(frame.width > 0) || !(frame.height > 0)) {
    if ((window_id & sc::kUnplacedWindowBase) == sc::kUnplacedWindowBase) {
      PELM_INFO("quarl_macos::capture", "a window of no known place is not captured",
                {"window_id", window_id},
                {"cause", std::string_view("the Wayland compositor tells no client where another "
                                           "client's window is on the screen")});
    }
    return kPelmCaptureBadRegion;
  }

  sc::ContentFilter filter;
  const sc::ContentDisplay* display = nullptr;
  if (desktop_crop) {
    for (const sc::ContentDisplay& d : content->displays) {
      if (contains(d.frame, frame)) {
        display = &d;
        break;
      }
    }
    if (!display) return kPelmCaptureBadRegion;
    filter = sc::display_filter(*display);
  } else {
    filter = sc::window_filter(*window);
  }

  const double scale = filter.point_pixel_scale();
  const auto requested = requested_pixel_size(frame.width, frame.height, scale, max_pixels);
  if (!requested) return kPelmCaptureBadSize;

  sc::StreamConfiguration config;
  config.width = requested->width;
  config.height = requested->height;
  config.shows_cursor = false;
  config.ignore_single_window_shadow = true;
  config.opaque = true;
  config.srgb = true;
  config.pixel_format = sc::kPixelFormatBgra;
  if (desktop_crop) {
    config.source_rect =
        sc::Rect{frame.x - display->frame.x, frame.y - display->frame.y, frame.width, frame.height};
    config.destination_rect = sc::Rect{0, 0, static_cast<double>(requested->width),
                                       static_cast<double>(requested->height)};
  }

  auto image_slot = std::make_shared<Slot<sc::Image>>();
  sc::ImageHandler image_handler = [image_slot](auto image) { image_slot->fill(std::move(image)); };
  sc::capture_image(filter, config, std::move(image_handler));
  if (!image_slot->wait()) return kPelmCaptureFailed;
  std::shared_ptr<const sc::Image> image;
  {
    std::lock_guard lock(image_slot->mutex);
    image = image_slot->value;
  }
  if (!image) {
    return sc::preflight_screen_capture_access() ? kPelmCaptureFailed : kPelmCaptureNoAccess;
  }
  // The system answered, but had no image of the whole window: part of it is
  // covered or off the screen, or it went away while it was read.
  if (image->refusal == sc::Refusal::Obscured) return kPelmCaptureBadRegion;
  if (image->refusal == sc::Refusal::Gone) return kPelmCaptureWindowChanged;

  // The element must still answer and still name the same window.
  std::uint32_t window_id_after = 0;
  if (sc::copy_role(element) != sc::kAxSuccess ||
      window_id_of(element, &window_id_after) != sc::kAxSuccess || window_id_after != window_id) {
    return kPelmCaptureElementGone;
  }

  // And the window must stand where it stood when the image was asked for.
  bool unchanged = false;
  for (const sc::WindowInfo& info :
       sc::copy_window_info(sc::kWindowListIncludingWindow, window_id)) {
    if (info.number != static_cast<std::int64_t>(window_id) || info.owner_pid != pid ||
        !info.bounds) {
      continue;
    }
    unchanged = *info.bounds == frame;
    break;
  }
  if (!unchanged) return kPelmCaptureWindowChanged;

  if (!delivered_size_fits(image->width, image->height, max_pixels)) return kPelmCaptureBadSize;

  std::vector<std::uint8_t> bitmap;
  if (!sc::draw_image(*image, image->width, image->height, bitmap)) return kPelmCaptureFailed;
  const std::size_t bytes = static_cast<std::size_t>(image->width) * image->height * 4;
  if (bitmap.size() != bytes) return kPelmCaptureFailed;
  auto* buffer = static_cast<std::uint8_t*>(std::malloc(bytes));
  if (!buffer) return kPelmCaptureFailed;
  std::memcpy(buffer, bitmap.data(), bytes);
  unpremultiply_rgba(std::span<std::uint8_t>(buffer, bytes));

  bool exact = image->width == requested->width && image->height == requested->height;
  if (!desktop_crop) {
    const sc::Rect content_rect = filter.content_rect();
    exact = exact && content_rect.width == frame.width && content_rect.height == frame.height;
  }
  *out.pixels = buffer;
  *out.width = image->width;
  *out.height = image->height;
  *out.x = frame.x;
  *out.y = frame.y;
  *out.frame_width = frame.width;
  *out.frame_height = frame.height;
  *out.exact = exact ? 1 : 0;
  return kPelmCaptureOk;
}

}  // namespace

#ifdef PELM_TEST_HOOKS
void set_capture_wait_for_tests(std::chrono::nanoseconds wait) { g_wait_ns.store(wait.count()); }
#endif

}  // namespace quarl_macos::capture

extern "C" std::int32_t pelm_capture_ax_window(const void* element, std::int32_t desktop_crop,
                                               std::uint64_t max_pixels, std::uint8_t** out_pixels,
                                               std::uint32_t* out_width, std::uint32_t* out_height,
                                               double* out_x, double* out_y,
                                               double* out_frame_width, double* out_frame_height,
                                               std::uint8_t* out_exact) {
  if (out_pixels) *out_pixels = nullptr;
  if (!out_pixels || !out_width || !out_height || !out_x || !out_y || !out_frame_width ||
      !out_frame_height || !out_exact) {
    return kPelmCaptureFailed;
  }
  const quarl_macos::capture::Outputs out{out_pixels, out_width,       out_height,       out_x,
                                          out_y,      out_frame_width, out_frame_height, out_exact};
  try {
    return quarl_macos::capture::capture(element, desktop_crop != 0, max_pixels, out);
  } catch (const sc::PlatformException&) {
    return kPelmCaptureFailed;
  } catch (...) {
    // Out of memory or any other failure: never across the C boundary.
    return kPelmCaptureFailed;
  }
}
