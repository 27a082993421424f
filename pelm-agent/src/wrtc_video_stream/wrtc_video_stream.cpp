#include "pelm-agent/src/wrtc_video_stream/wrtc_video_stream.hpp"

#include <sched.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <stdexcept>
#include <vector>

#include "linux-host/desktop/displays.hpp"
#include "native/src/capture/pelm_capture.h"
#include "native/src/webrtc/pelm_webrtc.h"
#include "pelm-agent/src/video_stream/thread_name.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-media/src/capture/capture.hpp"
#include "pelm-media/src/encode/block_map.hpp"
#include "pelm-platform/src/mac/permissions.hpp"
#include "pelm-platform/src/mac/power.hpp"
#include "pelm-webrtc/src/error.hpp"

namespace pelm_agent::wrtc_video_stream {

namespace {

constexpr std::string_view kTarget = "pelm_agent::wrtc_video_stream";
using pelm_base::log::display;
using pelm_platform::input::mac::DisplayRect;

std::int32_t round_i32(double v) {
  if (!std::isfinite(v)) return 0;
  return static_cast<std::int32_t>(std::clamp(std::round(v), -2147483648.0, 2147483647.0));
}

// The bounds of the captured display in global coordinates, as the
// desktop's display layer gives them; nothing for no active display.
std::optional<DisplayRect> bounds_of(std::int64_t id) {
  if (id < 1 || id > 0xffffffffLL) return std::nullopt;
  auto displays = linux_host::display::system();
  const auto d = static_cast<std::uint32_t>(id);
  if (!displays->is_active(d)) return std::nullopt;
  const auto b = displays->bounds(d);
  if (b.width <= 0 || b.height <= 0) return std::nullopt;
  return DisplayRect{round_i32(b.x), round_i32(b.y), round_i32(b.width), round_i32(b.height)};
}

class CaptureObs final : public pelm_media::capture::CaptureObserver {
 public:
  CaptureObs(std::string attempt_id, std::shared_ptr<std::atomic<bool>> stop,
             std::shared_ptr<WrtcShared> shared, std::shared_ptr<std::atomic<bool>> failed,
             pelm_video_source* source)
      : attempt_id_(std::move(attempt_id)),
        stop_(std::move(stop)),
        shared_(std::move(shared)),
        failed_(std::move(failed)),
        source_(source) {}
  ~CaptureObs() override { pelm_video_source_release(source_); }

  void on_frame(pelm_capture_frame* frame) override {
    struct Release {
      pelm_capture_frame* f;
      ~Release() { pelm_capture_frame_release(f); }
    } release{frame};
    const std::int32_t w = pelm_capture_frame_width(frame);
    const std::int32_t h = pelm_capture_frame_height(frame);
    if (w <= 0 || h <= 0) return;
    shared_->display_rect.store(rect_for(frame, w, h));
    // The picture is kept, and of each frame only the blocks that changed
    // are converted into it (all of it for the first frame and a new size).
    if (w != last_width_ || h != last_height_) {
      const std::size_t cw = static_cast<std::size_t>((w + 1) / 2);
      const std::size_t ch = static_cast<std::size_t>((h + 1) / 2);
      y_.assign(static_cast<std::size_t>(w) * static_cast<std::size_t>(h), 0);
      u_.assign(cw * ch, 0);
      v_.assign(cw * ch, 0);
      last_width_ = w;
      last_height_ = h;
      changed_ = pelm_media::encode::BlockMap(static_cast<std::uint32_t>(w),
                                              static_cast<std::uint32_t>(h));
      changed_.mark_all();
    } else {
      changed_.clear();
      pelm_media::capture::mark_changed(frame, changed_);
    }
    const std::int32_t cs = (w + 1) / 2;
    if (pelm_media::encode::convert_marked(
            changed_, &pelm_bgra_to_i420, pelm_capture_frame_data(frame),
            pelm_capture_frame_stride(frame), y_.data(), u_.data(), v_.data()) < 0) {
      PELM_INFO(kTarget, "BGRA->I420 failed", {"ac", attempt_id_});
      // Converted anew, whole, with the next frame.
      last_width_ = 0;
      return;
    }
    const int32_t pushed = pelm_video_source_push_i420(source_, y_.data(), w, u_.data(), cs,
                                                       v_.data(), cs, w, h, pelm_time_micros());
    if (pushed != 0) {
      PELM_INFO(kTarget, "video source push failed", {"ac", attempt_id_},
                {"error", display(pelm_webrtc::map_code(pushed, nullptr).error())});
      return;
    }
    const std::uint64_t n = ++shared_->frames_pushed;
    if (n <= 3 || n % 60 == 0) {
      PELM_INFO(kTarget, "wrtc video frame pushed", {"ac", attempt_id_}, {"frame", n}, {"w", w},
                {"h", h});
    }
  }

  void on_capture_failure(bool permanent) override {
    if (permanent) {
      PELM_WARN(kTarget, "wrtc capture: ERROR_PERMANENT", {"ac", attempt_id_});
      failed_->store(true);
    } else {
      PELM_DEBUG(kTarget, "wrtc capture: transient error", {"ac", attempt_id_});
    }
  }

  void on_log(std::string line) override { PELM_INFO(kTarget, line, {"ac", attempt_id_}); }

  bool is_cancelled() override { return stop_->load(); }

 private:
  DisplayRect rect_for(pelm_capture_frame* frame, std::int32_t w, std::int32_t h) {
    if (auto b = bounds_of(shared_->display_id.load())) return *b;
    return DisplayRect{pelm_capture_frame_top_left_x(frame), pelm_capture_frame_top_left_y(frame),
                       w, h};
  }

  std::string attempt_id_;
  std::shared_ptr<std::atomic<bool>> stop_;
  std::shared_ptr<WrtcShared> shared_;
  std::shared_ptr<std::atomic<bool>> failed_;
  pelm_video_source* source_;
  std::vector<std::uint8_t> y_, u_, v_;
  pelm_media::encode::BlockMap changed_;
  std::int32_t last_width_ = 0;
  std::int32_t last_height_ = 0;
};

void report(const std::string& ac, pelm_base::async::UnboundedSender<std::string>& failures,
            const char* reason) {
  PELM_INFO(kTarget, "desktop capture failed", {"ac", ac}, {"reason", reason});
  (void)failures.send(std::string(reason));
}

void capture_thread(pelm_video_source* source, std::string ac,
                    pelm_base::async::UnboundedSender<std::string> failures,
                    std::shared_ptr<std::atomic<bool>> stop, std::shared_ptr<WrtcShared> shared,
                    std::string thread_name) {
  video_stream::name_current_thread(thread_name);
  if (!pelm_platform::mac::imp::ensure_screen_capture_permission()) {
    report(ac, failures, "screen_capture_permission_denied");
    pelm_video_source_release(source);
    return;
  }
  (void)pelm_com_init_mta();
  auto power = std::make_unique<pelm_platform::mac::imp::DisplayPower>();
  auto failed = std::make_shared<std::atomic<bool>>(false);
  auto observer = std::make_unique<CaptureObs>(ac, stop, shared, failed, source);
  pelm_capture_callbacks table = pelm_media::capture::capture_callbacks(std::move(observer));
  char* error = nullptr;
  pelm_desktop_capturer* capturer = pelm_desktop_capturer_create(&table, &error);
  if (capturer == nullptr) {
    const std::string text = error ? pelm_webrtc::shim_string(error) : "<no error message>";
    PELM_INFO(kTarget, "wrtc desktop capturer create failed", {"ac", ac}, {"error", display(text)});
    // Not taken by the capturer: the observer (and with it the source) goes here.
    pelm_media::capture::free_capture_callbacks(table);
    report(ac, failures, "screen_capturer_unavailable");
    pelm_com_uninit();
    power.reset();
    return;
  }
  shared->display_id.store(pelm_desktop_capturer_display_id(capturer));
  PELM_INFO(kTarget, "desktop capture started", {"ac", ac});
  auto pass_start = std::chrono::steady_clock::now();
  bool first = true;
  while (!stop->load()) {
    if (!first) {
      const auto due = pass_start + std::chrono::nanoseconds(kFrameIntervalNs);
      const auto now = std::chrono::steady_clock::now();
      if (now < due) std::this_thread::sleep_for(due - now);
      if (stop->load()) break;
    }
    first = false;
    pass_start = std::chrono::steady_clock::now();
    const int32_t rc = pelm_desktop_capturer_capture_frame(capturer);
    if (rc != 0) {
      PELM_DEBUG(kTarget, "capture_frame transient", {"ac", ac},
                 {"error", display(rc == 3 ? "capturer not ready" : "capturer internal error")});
    }
    if (failed->load()) {
      report(ac, failures, "screen_capture_permanent_error");
      break;
    }
    sched_yield();
  }
  PELM_INFO(kTarget, "desktop capture stopped", {"ac", ac});
  pelm_desktop_capturer_release(capturer);
  pelm_com_uninit();
  power.reset();
}

}  // namespace

DisplayRect WrtcVideoStream::pointer_rect() const {
  const DisplayRect published = shared_->display_rect.load();
  if (published.width > 0 && published.height > 0) return published;
  return bounds_of(linux_host::display::system()->main_display()).value_or(published);
}

std::unique_ptr<WrtcVideoStream> WrtcVideoStream::start(
    pelm_video_source* source, std::string attempt_id,
    pelm_base::async::UnboundedSender<std::string> failures) {
  std::unique_ptr<WrtcVideoStream> s(new WrtcVideoStream());
  s->stop_ = std::make_shared<std::atomic<bool>>(false);
  s->shared_ = std::make_shared<WrtcShared>();
  std::string name = video_stream::media_thread_name("pelm-wrtc-cap-", attempt_id);
  try {
    s->thread_ = std::thread(capture_thread, source, std::move(attempt_id), std::move(failures),
                             s->stop_, s->shared_, std::move(name));
  } catch (const std::system_error&) {
    throw std::runtime_error("spawn pelm-wrtc-cap thread");
  }
  return s;
}

WrtcVideoStream::~WrtcVideoStream() {
  stop_->store(true);
  if (thread_.joinable()) thread_.join();
}

}  // namespace pelm_agent::wrtc_video_stream
