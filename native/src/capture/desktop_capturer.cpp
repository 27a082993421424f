// The synchronous desktop capturer: one frame per request on the caller's
// thread, with the cursor drawn into it. A request's frame is passed on
// when the picture or the cursor changed, and now and then on an unchanged
// screen.
#include <atomic>
#include <memory>

#include "linux-host/desktop/displays.hpp"
#include "modules/desktop_capture/desktop_and_cursor_composer.h"
#include "modules/desktop_capture/desktop_capturer.h"
#include "native/src/capture/compositor_source.hpp"
#include "native/src/capture/delivery.hpp"
#include "native/src/capture/internal.hpp"
#include "native/src/capture/server_loss.hpp"

namespace pelm_native::capture {

namespace {

// Forwards the capturer's results to a copied table.
class Bridge final : public webrtc::DesktopCapturer::Callback {
 public:
  Bridge(const pelm_capture_callbacks& cb, const std::atomic<bool>* server_lost)
      : cb_(cb), server_lost_(server_lost) {}

  DeliveryRule delivery{DeliveryRule::kTrackRefresh};
  ~Bridge() override {
    if (cb_.on_destroy != nullptr) cb_.on_destroy(cb_.user_data);
  }
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  void OnCaptureResult(webrtc::DesktopCapturer::Result result,
                       std::unique_ptr<webrtc::DesktopFrame> frame) override {
    guarded("desktop capture result", [&] {
      // The compositor's capturer had nothing new.
      if (result == webrtc::DesktopCapturer::Result::SUCCESS && !frame) return;
      if (result == webrtc::DesktopCapturer::Result::SUCCESS && frame && frame->data() != nullptr) {
        const auto now = DeliveryRule::Clock::now();
        const bool changed = frame_changed(*frame);
        if (!delivery.wanted(changed, now)) return;
        if (cb_.on_frame == nullptr) {
          delivery.passed(changed, true, now);
          return;
        }
        if (pelm_capture_frame* handle = make_frame_handle(std::move(frame))) {
          std::weak_ptr<int> held = handle->in_use;
          cb_.on_frame(cb_.user_data, handle);
          delivery.passed(changed, !held.expired(), now);
        }
        return;
      }
      if (cb_.on_failure != nullptr) {
        const bool permanent = result == webrtc::DesktopCapturer::Result::ERROR_PERMANENT;
        cb_.on_failure(cb_.user_data, permanent ? 1 : 0);
      }
    });
  }

  // The X server went away: capture has stopped for good.
  void report_lost() {
    guarded("desktop capture result", [&] {
      if (cb_.on_failure != nullptr) cb_.on_failure(cb_.user_data, 1);
    });
  }

 private:
  pelm_capture_callbacks cb_;
  const std::atomic<bool>* server_lost_;
};

std::int64_t choose_display(webrtc::DesktopCapturer& capturer,
                            linux_host::display::DisplayLayer& displays) {
  webrtc::DesktopCapturer::SourceList sources;
  if (!capturer.GetSourceList(&sources) || sources.empty()) {
    const std::uint32_t main = displays.main_display();
    if (main == 0 || !displays.is_active(main)) return 0;
    return capturer.SelectSource(static_cast<webrtc::DesktopCapturer::SourceId>(main)) ? main : 0;
  }
  const auto id = static_cast<std::int64_t>(sources.front().id);
  if (!capturer.SelectSource(sources.front().id)) return 0;
  if (id < 1 || id > 0xffffffffLL) return 0;
  return displays.is_active(static_cast<std::uint32_t>(id)) ? id : 0;
}

}  // namespace

}  // namespace pelm_native::capture

struct pelm_desktop_capturer {
  // Set when the capturer's X server went away; outlives its connection.
  std::atomic<bool> server_lost{false};
  std::unique_ptr<webrtc::DesktopCapturer> capturer;
  std::unique_ptr<pelm_native::capture::Bridge> bridge;
  std::int64_t display_id = 0;
};

using pelm_native::capture::guarded;

extern "C" {

pelm_desktop_capturer* pelm_desktop_capturer_create(const pelm_capture_callbacks* callbacks,
                                                    char** error) {
  return guarded("pelm_desktop_capturer_create", [&]() -> pelm_desktop_capturer* {
    auto handle = std::make_unique<pelm_desktop_capturer>();
    pelm_capture_callbacks table{};
    if (callbacks != nullptr) table = *callbacks;
    if (pelm_native::capture::compositor_capture()) {
      auto log = [table](const std::string& line) {
        if (table.on_log != nullptr) table.on_log(table.user_data, line.c_str());
      };
      using pelm_native::capture::CompositorCapturer;
      auto source = pelm_native::capture::make_compositor_source(log);
      std::string why = "no source";
      // The main display's stream first, as the custom video starts it: a
      // backend whose monitors are known only once its session is open
      // (mutter's) opens it first, and no other monitor is started before.
      std::unique_ptr<CompositorCapturer> compositor;
      if (source) {
        source->prepare();
        const std::uint32_t main = linux_host::display::system()->main_display();
        compositor = std::make_unique<CompositorCapturer>(
            std::move(source), pelm_native::capture::DeliveryRule::kTrackRefresh,
            main != 0 ? main : 1);
        if (!compositor->start_stream(&why)) compositor.reset();
      }
      if (!compositor) {
        log("compositor screen capture failed: " + why);
        pelm_native::set_error(error, "no macOS screen capturer available");
        return nullptr;
      }
      handle->display_id = compositor->display();
      handle->capturer = std::move(compositor);
    } else {
      webrtc::DesktopCaptureOptions options = pelm_native::capture::base_options();
      pelm_native::capture::watch_for_server_loss(options, &handle->server_lost);
      pelm_native::capture::mark_changes(options);
      std::unique_ptr<webrtc::DesktopCapturer> screen =
          webrtc::DesktopCapturer::CreateScreenCapturer(options);
      if (!screen) {
        pelm_native::set_error(error, "no macOS screen capturer available");
        return nullptr;
      }
      handle->capturer =
          std::make_unique<webrtc::DesktopAndCursorComposer>(std::move(screen), options);
      auto displays = linux_host::display::system();
      handle->display_id = pelm_native::capture::choose_display(*handle->capturer, *displays);
    }
    handle->bridge = std::make_unique<pelm_native::capture::Bridge>(table, &handle->server_lost);
    handle->capturer->Start(handle->bridge.get());
    return handle.release();
  });
}

int32_t pelm_desktop_capturer_capture_frame(pelm_desktop_capturer* capturer) {
  if (capturer == nullptr || !capturer->capturer) return 1;
  return guarded("pelm_desktop_capturer_capture_frame", [&]() -> int32_t {
    if (capturer->server_lost.load()) {
      capturer->bridge->report_lost();
      return 0;
    }
    // Results arrive inside the call; there is no run loop to pump here.
    capturer->capturer->CaptureFrame();
    return 0;
  });
}

int64_t pelm_desktop_capturer_display_id(const pelm_desktop_capturer* capturer) {
  return capturer == nullptr ? 0 : capturer->display_id;
}

void pelm_desktop_capturer_release(pelm_desktop_capturer* capturer) {
  if (capturer == nullptr) return;
  guarded("pelm_desktop_capturer_release", [&] {
    capturer->capturer.reset();
    capturer->bridge.reset();
    delete capturer;
  });
}

}  // extern "C"
