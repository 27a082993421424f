// The capture thread: one native worker per run that makes a screen
// capturer, paces capture requests, watches the cursor, and reports frames,
// cursor images, the screen list and the selected screen to a callback
// table. Other threads reach it only through its job queue.
#include <pthread.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdarg>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "linux-host/desktop/displays.hpp"
#include "linux-host/facilities/logind/power_assertions.hpp"
#include "linux-host/session/chooser.hpp"
#include "modules/desktop_capture/desktop_capturer.h"
#include "modules/desktop_capture/mouse_cursor.h"
#include "modules/desktop_capture/mouse_cursor_monitor.h"
#include "native/src/capture/compositor_source.hpp"
#include "native/src/capture/delivery.hpp"
#include "native/src/capture/internal.hpp"
#include "native/src/capture/screen_list.hpp"
#include "native/src/capture/server_loss.hpp"
#include "pelm-base/src/async/thread_keeper.hpp"
#include "pelm-base/src/invariant/mutex.hpp"

namespace pelm_native::capture {

namespace {

using Clock = std::chrono::steady_clock;

struct Job {
  enum class Kind { Stop, Refresh, Select, Frame };
  Kind kind = Kind::Stop;
  std::int64_t id = 0;
};

// The frames' pixel format as a four-character code: 'BGRA'.
constexpr unsigned kPixelFormatBgra = 0x42475241;

bool throttled_count(std::uint64_t n, std::uint64_t every) {
  return n == 1 || n == 2 || n == 3 || (n % every) == 0;
}

}  // namespace

// The display-sleep assertion of one run: held from its creation to its
// destruction; failures are only logged.
class DisplaySleepAssertion {
 public:
  using Logger = std::function<void(const std::string&)>;

  explicit DisplaySleepAssertion(Logger log)
      : log_(std::move(log)), power_(linux_host::power::system()) {
    std::uint32_t id = 0;
    const std::int32_t rc = power_->create_assertion("PreventUserIdleDisplaySleep", 255,
                                                     "ZedeVIV remote-control screen capture", id);
    if (rc == 0) {
      id_ = id;
      log_("macOS display sleep assertion acquired");
    } else {
      log_(format_line("macOS display sleep assertion failed: error=%d", rc));
    }
    std::uint32_t wake = 0;
    const std::int32_t wake_rc =
        power_->declare_user_activity("ZedeVIV remote-control connection", 1, wake);
    if (wake_rc != 0) {
      log_(format_line("macOS display wake request failed: error=%d", wake_rc));
    } else if (const std::int32_t r = power_->release(wake); r != 0) {
      log_(format_line("macOS display wake assertion release failed: error=%d", r));
    }
  }

  ~DisplaySleepAssertion() {
    if (id_ == 0) return;
    if (const std::int32_t r = power_->release(id_); r != 0) {
      log_(format_line("macOS display sleep assertion release failed: error=%d", r));
    }
  }

  DisplaySleepAssertion(const DisplaySleepAssertion&) = delete;
  DisplaySleepAssertion& operator=(const DisplaySleepAssertion&) = delete;

 private:
  Logger log_;
  std::shared_ptr<linux_host::power::PowerAssertions> power_;
  std::uint32_t id_ = 0;
};

class CaptureWorker;

}  // namespace pelm_native::capture

struct pelm_capture_thread {
  pelm_capture_thread_callbacks cb{};

  pelm_base::Mutex job_mutex;
  std::vector<pelm_native::capture::Job> jobs PELM_GUARDED_BY(job_mutex);
  // Written for every job, so that a worker waiting for the screen to
  // change wakes for it (-1 when none could be made: it then wakes at the
  // next refresh).
  int wake_fd = -1;

  pelm_base::Mutex state_mutex;
  bool running PELM_GUARDED_BY(state_mutex) = false;
  std::thread worker PELM_GUARDED_BY(state_mutex);
  // Release was called from a callback on the worker: the worker finishes
  // the release itself once its run has ended (freeing the object under a
  // running worker would leave it using freed memory).
  bool release_on_exit PELM_GUARDED_BY(state_mutex) = false;

  pelm_base::Mutex assertion_mutex;
  std::unique_ptr<pelm_native::capture::DisplaySleepAssertion> assertion
      PELM_GUARDED_BY(assertion_mutex);

  // -- capture state, touched only by the worker --------------------------
  std::int64_t frame_interval_ns = pelm_native::capture::kCaptureIntervalNs;
  bool stop_requested = false;
  bool permanent_error = false;
  bool frame_done = true;
  std::optional<std::int64_t> pending_selection;
  std::optional<std::int64_t> current_source;
  std::uint32_t active_display = 0;
  webrtc::DesktopCapturer* capturer = nullptr;
  std::uint64_t frames = 0;
  std::uint64_t temporary_errors = 0;
  std::uint64_t cursor_hash = 0;
  bool cursor_hash_valid = false;
  // The library's X11 capturer writes into two frame buffers in turn; a
  // frame handle still held when its buffer comes round again would see
  // its pixels replaced under it, so the worker waits for it instead.
  std::uint64_t capture_requests = 0;
  std::array<std::weak_ptr<int>, 2> delivered;
  // Frames are passed on when the screen changed, with refreshes between.
  pelm_native::capture::DeliveryRule delivery{pelm_native::capture::DeliveryRule::kThreadRefresh};
  bool every_pass = false;
  bool passed_frame = false;  // the last capture request passed a frame on
  // Set when the X server of the run's capturer went away.
  std::atomic<bool> server_lost{false};
  // The run captures from the compositor (a Wayland desktop) rather than
  // from an X server.
  bool compositor = false;
};

namespace pelm_native::capture {

namespace {

void log_line(pelm_capture_thread* t, const std::string& line) {
  if (t->cb.on_log != nullptr) t->cb.on_log(t->cb.user_data, line.c_str());
}

void log_fmt(pelm_capture_thread* t, const char* format, ...) __attribute__((format(printf, 2, 3)));
void log_fmt(pelm_capture_thread* t, const char* format, ...) {
  if (t->cb.on_log == nullptr) return;
  std::va_list args;
  va_start(args, format);
  const std::string line = vformat_line(format, args);
  va_end(args);
  t->cb.on_log(t->cb.user_data, line.c_str());
}

void append_job(pelm_capture_thread* t, Job job) {
  {
    pelm_base::MutexLock lock(t->job_mutex);
    t->jobs.push_back(job);
  }
  if (t->wake_fd >= 0) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = write(t->wake_fd, &one, sizeof one);
  }
}

// The screen list as the capturer and the displays give it, reported to
// on_screen_sources (nothing without a capturer).
void report_screen_list(pelm_capture_thread* t) {
  if (t->capturer == nullptr && !t->compositor) return;
  auto displays = linux_host::display::system();
  const std::vector<ScreenEntry> list = t->capturer != nullptr
                                            ? read_screen_list(*t->capturer, *displays)
                                            : name_screen_list(false, {}, *displays);
  if (list.empty()) {
    log_line(t, "vdc desktop capture source list refresh failed");
    if (t->cb.on_screen_sources != nullptr) t->cb.on_screen_sources(t->cb.user_data, nullptr, 0);
    return;
  }
  std::vector<pelm_screen_source> out = to_native_sources(list, *displays);
  if (t->cb.on_screen_sources != nullptr) {
    t->cb.on_screen_sources(t->cb.user_data, out.data(), out.size());
  }
}

void run_jobs(pelm_capture_thread* t) {
  std::vector<Job> jobs;
  if (t->wake_fd >= 0) {
    std::uint64_t count = 0;
    [[maybe_unused]] const ssize_t n = read(t->wake_fd, &count, sizeof count);
  }
  {
    pelm_base::MutexLock lock(t->job_mutex);
    jobs.swap(t->jobs);
  }
  for (const Job& job : jobs) {
    switch (job.kind) {
      case Job::Kind::Stop:
        t->stop_requested = true;
        break;
      case Job::Kind::Refresh:
        report_screen_list(t);
        break;
      case Job::Kind::Select:
        t->pending_selection = job.id;
        break;
      case Job::Kind::Frame:
        t->delivery.reset();
        break;
    }
  }
}

std::uint32_t active_display_for(std::int64_t id) {
  if (id < 1 || id > 0xffffffffLL) return 0;
  const auto display = static_cast<std::uint32_t>(id);
  return linux_host::display::system()->is_active(display) ? display : 0;
}

std::uint64_t fnv1a(std::uint64_t hash, const std::uint8_t* data, std::size_t size) {
  for (std::size_t i = 0; i < size; ++i) {
    hash ^= data[i];
    hash *= 1099511628211ULL;
  }
  return hash;
}

void put_le32(std::uint8_t* out, std::int32_t v) {
  const auto u = static_cast<std::uint32_t>(v);
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(u >> (8 * i));
}

}  // namespace

// The library's callbacks, on the worker thread.
class CaptureWorker final : public webrtc::DesktopCapturer::Callback,
                            public webrtc::MouseCursorMonitor::Callback {
 public:
  explicit CaptureWorker(pelm_capture_thread* t) : t_(t) {}

  void OnCaptureResult(webrtc::DesktopCapturer::Result result,
                       std::unique_ptr<webrtc::DesktopFrame> frame) override {
    guarded("capture frame result", [&] { on_result(result, std::move(frame)); });
  }

  void OnMouseCursor(webrtc::MouseCursor* cursor) override {
    std::unique_ptr<webrtc::MouseCursor> owned(cursor);
    guarded("capture cursor result", [&] { on_cursor(owned.get()); });
  }

  void OnMouseCursorPosition(const webrtc::DesktopVector&) override {}

 private:
  void on_result(webrtc::DesktopCapturer::Result result,
                 std::unique_ptr<webrtc::DesktopFrame> frame) {
    t_->frame_done = true;
    using R = webrtc::DesktopCapturer::Result;
    if (result == R::ERROR_PERMANENT || t_->server_lost) {
      t_->permanent_error = true;
      return;
    }
    if (result == R::ERROR_TEMPORARY) {
      ++t_->temporary_errors;
      if (throttled_count(t_->temporary_errors, 120)) {
        log_fmt(t_, "vdc desktop capture waiting for frame: result=%s temporary_errors=%llu",
                "temporary_error", static_cast<unsigned long long>(t_->temporary_errors));
      }
      return;
    }
    if (!frame || frame->data() == nullptr) return;
    const Clock::time_point now = Clock::now();
    const bool changed = frame_changed(*frame);
    if (!t_->every_pass && !t_->delivery.wanted(changed, now)) return;
    if (t_->active_display != 0) {
      auto displays = linux_host::display::system();
      if (displays->is_active(t_->active_display)) {
        const linux_host::display::Rect b = displays->bounds(t_->active_display);
        frame->set_top_left(webrtc::DesktopVector(round_point(b.x), round_point(b.y)));
      }
    }
    ++t_->frames;
    if (throttled_count(t_->frames, 300)) {
      log_fmt(t_, "vdc desktop capture frame: frame=%llu width=%d height=%d stride=%d format=%u",
              static_cast<unsigned long long>(t_->frames), frame->size().width(),
              frame->size().height(), frame->stride(), kPixelFormatBgra);
    }
    t_->passed_frame = true;
    if (t_->cb.on_frame == nullptr) {
      t_->delivery.passed(changed, true, now);
      return;
    }
    pelm_capture_frame* handle = make_frame_handle(std::move(frame));
    if (handle == nullptr) return;
    std::weak_ptr<int> held = handle->in_use;
    t_->delivered[(t_->capture_requests - 1) % 2] = held;
    t_->cb.on_frame(t_->cb.user_data, handle);
    t_->delivery.passed(changed, !held.expired(), now);
  }

  void on_cursor(webrtc::MouseCursor* cursor) {
    std::int32_t width = 0, height = 0, hx = 0, hy = 0;
    std::vector<std::uint8_t> pixels;
    const webrtc::DesktopFrame* image = cursor != nullptr ? cursor->image() : nullptr;
    if (image != nullptr && image->data() != nullptr && image->size().width() > 0 &&
        image->size().height() > 0) {
      const int w = image->size().width();
      const int h = image->size().height();
      if (image->stride() < w * 4) {
        log_fmt(t_, "vdc cursor image ignored: bad stride=%d width=%d", image->stride(), w);
        return;
      }
      width = w;
      height = h;
      hx = cursor->hotspot().x();
      hy = cursor->hotspot().y();
      pixels.resize(static_cast<std::size_t>(w) * static_cast<std::size_t>(h) * 4);
      for (int row = 0; row < h; ++row) {
        std::memcpy(pixels.data() + static_cast<std::size_t>(row) * w * 4,
                    image->data() + static_cast<std::ptrdiff_t>(row) * image->stride(),
                    static_cast<std::size_t>(w) * 4);
      }
    }
    std::uint8_t header[16];
    put_le32(header, width);
    put_le32(header + 4, height);
    put_le32(header + 8, hx);
    put_le32(header + 12, hy);
    std::uint64_t hash = fnv1a(14695981039346656037ULL, header, sizeof header);
    hash = fnv1a(hash, pixels.data(), pixels.size());
    if (t_->cursor_hash_valid && t_->cursor_hash == hash) return;
    t_->cursor_hash = hash;
    t_->cursor_hash_valid = true;
    if (t_->cb.on_cursor_image != nullptr) {
      t_->cb.on_cursor_image(t_->cb.user_data, width, height, hx, hy,
                             pixels.empty() ? nullptr : pixels.data(), pixels.size());
    }
  }

  pelm_capture_thread* t_;
};

namespace {

// The end of a run for good. The line keeps its platform's text, and says
// beside it what ended the run on this machine.
void report_permanent(pelm_capture_thread* t, const std::string& linux_cause) {
  log_line(t, "vdc desktop capture permanent error on stable desktop (linux cause: " + linux_cause +
                  ")");
  if (t->cb.on_failed != nullptr)
    t->cb.on_failed(t->cb.user_data, "screen_capture_permanent_error");
}

// Why the X server's capture ended for good.
std::string x11_cause(const pelm_capture_thread* t) {
  return t->server_lost ? "the connection to the X server was lost"
                        : "the X server's capturer reported a permanent error";
}

void apply_selection(pelm_capture_thread* t, std::int64_t id) {
  if (t->capturer->SelectSource(static_cast<webrtc::DesktopCapturer::SourceId>(id))) {
    t->current_source = id;
    t->active_display = active_display_for(id);
    // The buffers of the old source are gone; no earlier frame can be
    // overwritten any more.
    t->delivered = {};
    // The first frame of the new source goes out whatever it shows.
    t->delivery.reset();
    report_screen_list(t);
    if (t->cb.on_source_selected != nullptr) t->cb.on_source_selected(t->cb.user_data, id);
    log_fmt(t, "vdc desktop capture source selected: source_id=%lld", static_cast<long long>(id));
  } else {
    log_fmt(t, "vdc desktop capture source selection failed: source_id=%lld",
            static_cast<long long>(id));
  }
}

// Waits while the frame delivered from the buffer that the next request
// writes into is still held. False when the run must end first.
bool wait_for_buffer(pelm_capture_thread* t) {
  const std::weak_ptr<int>& slot = t->delivered[t->capture_requests % 2];
  while (!slot.expired()) {
    run_jobs(t);
    if (t->stop_requested || t->permanent_error) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// One capture request and its result. False when the frame loop ends.
bool capture_once(pelm_capture_thread* t, webrtc::MouseCursorMonitor* cursor, ChangeWatch& watch) {
  if (t->frame_done) {
    if (!wait_for_buffer(t)) {
      if (t->permanent_error) report_permanent(t, x11_cause(t));
      return false;
    }
    t->frame_done = false;
    t->passed_frame = false;
    ++t->capture_requests;
    watch.before_grab();
    t->capturer->CaptureFrame();
    watch.after_grab();
    if (t->server_lost) t->permanent_error = true;
    // The library delivers inside the call here; a result that comes later
    // would arrive while the worker waits in these slices.
    while (!t->frame_done) {
      run_jobs(t);
      if (t->stop_requested || t->permanent_error) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (t->permanent_error) {
      report_permanent(t, x11_cause(t));
      return false;
    }
    if (cursor != nullptr && !t->stop_requested) cursor->Capture();
    run_jobs(t);
    if (t->stop_requested || t->permanent_error) {
      if (t->permanent_error) report_permanent(t, x11_cause(t));
      return false;
    }
  }
  return true;
}

// A Wayland desktop: the frames of its compositor's backend (the monitors'
// PipeWire streams of the mutter session, or a wlroots compositor's copies
// of its outputs), taken at most at the capture cap. A source with a
// thread of its own says when it took something (ready_fd): after a pass
// that passed nothing on, the worker sleeps until then, a job, or an
// unchanged frame being due; another source is asked every pass. A lost
// session (the compositor closed it or went away) is the permanent error of
// a lost X server.
void compositor_loop(pelm_capture_thread* t) {
  auto logger = [t](const std::string& line) { log_line(t, line); };
  auto source = make_compositor_source(logger);
  if (!source) {
    report_permanent(t, "no screen capture backend for this Wayland desktop");
    return;
  }
  log_fmt(t, "vdc creating the compositor's screen capture: backend=%s", source->backend());
  t->compositor = true;
  std::string why;
  // The display shown, and the sources of those shown before, kept
  // streaming: a compositor's stream that is left and taken again need not
  // send a picture before the screen changes (mutter's does not), so a
  // switch back to a still monitor would show nothing.
  std::uint32_t shown = 0;
  std::map<std::uint32_t, std::unique_ptr<CompositorSource>> before;
  // The next frame taken is passed on whole (the first of another display).
  bool whole_next = false;
  // The frames of display `id` in place of those before; false (with the
  // reason logged) when they cannot be started.
  auto start_on = [&](std::int64_t id) {
    if (id < 1 || id > 0xffffffffLL) return false;
    const auto want = static_cast<std::uint32_t>(id);
    if (want == shown) return true;
    std::unique_ptr<CompositorSource> next;
    if (auto kept = before.find(want); kept != before.end()) {
      if (!kept->second->lost()) next = std::move(kept->second);
      before.erase(kept);
    }
    if (!next) {
      next = make_compositor_source(logger);
      if (!next || !next->start(want, &why)) {
        log_line(t, "vdc compositor screen capture of display " + std::to_string(id) +
                        " failed: " + (next ? why : std::string("no source")));
        return false;
      }
    }
    before[shown] = std::move(source);
    source = std::move(next);
    shown = want;
    whole_next = true;
    return true;
  };
  // The main display first, as the screen list has it. (A backend whose
  // monitors are known only once its session is there says it after the
  // first start.)
  const auto main_display = [] { return linux_host::display::system()->main_display(); };
  source->prepare();
  std::uint32_t display = main_display() != 0 ? main_display() : 1;
  if (!source->start(display, &why)) {
    log_line(t, "vdc compositor screen capture failed: " + why);
    report_permanent(t, why);
    return;
  }
  shown = display;
  if (const std::uint32_t main = main_display(); main != 0 && main != display && start_on(main)) {
    display = main;
  }
  CaptureWorker worker(t);
  t->current_source = display;
  t->active_display = active_display_for(display);
  if (t->cb.on_source_selected != nullptr) t->cb.on_source_selected(t->cb.user_data, display);
  log_line(t, "vdc desktop capture started");
  log_fmt(t, "vdc desktop capture changes from: %s", source->changes_from());
  report_screen_list(t);
  Clock::time_point pass_start{};
  bool first_pass = true;
  while (!t->stop_requested) {
    if (!first_pass) {
      const auto due = pass_start + std::chrono::nanoseconds(t->frame_interval_ns);
      const auto now = Clock::now();
      if (now < due) std::this_thread::sleep_for(due - now);
      if (source->ready_fd() >= 0 && !t->passed_frame && !t->every_pass && !t->pending_selection) {
        wait_for_readable(source->ready_fd(), t->wake_fd, t->delivery.next_due());
      }
    }
    first_pass = false;
    pass_start = Clock::now();
    t->passed_frame = false;
    run_jobs(t);
    if (t->stop_requested) break;
    if (t->pending_selection) {
      const std::int64_t id = *t->pending_selection;
      t->pending_selection.reset();
      if (start_on(id)) {
        t->current_source = id;
        t->active_display = active_display_for(id);
        t->delivery.reset();
        report_screen_list(t);
        if (t->cb.on_source_selected != nullptr) t->cb.on_source_selected(t->cb.user_data, id);
        log_fmt(t, "vdc desktop capture source selected: source_id=%lld",
                static_cast<long long>(id));
      } else {
        log_fmt(t, "vdc desktop capture source selection failed: source_id=%lld",
                static_cast<long long>(id));
      }
    }
    if (source->lost()) {
      log_line(t, "vdc compositor screen capture lost: " + source->lost_reason());
      t->permanent_error = true;
      report_permanent(t, source->lost_reason());
      break;
    }
    const bool changed = source->changed();
    if (changed || t->every_pass || t->delivery.wanted(false, pass_start)) {
      if (auto frame = source->take(changed || whole_next)) {
        if (whole_next) {
          frame->mutable_updated_region()->SetRect(webrtc::DesktopRect::MakeSize(frame->size()));
          whole_next = false;
        }
        ++t->capture_requests;
        worker.OnCaptureResult(webrtc::DesktopCapturer::Result::SUCCESS, std::move(frame));
      }
    }
    if (auto cursor = source->cursor()) worker.OnMouseCursor(cursor.release());
  }
  log_line(t, "vdc desktop capture stopped");
}

void capturer_loop(pelm_capture_thread* t) {
  if (compositor_capture()) {
    compositor_loop(t);
    return;
  }
  std::uint64_t failures = 0;
  while (!t->stop_requested) {
    log_line(t, "vdc creating macOS screen capturer: backend=sck_preferred");
    webrtc::DesktopCaptureOptions options = base_options();
    t->server_lost = false;
    watch_for_server_loss(options, &t->server_lost);
    const bool damage = mark_changes(options);
    ChangeWatch watch(options);
    std::unique_ptr<webrtc::DesktopCapturer> capturer =
        webrtc::DesktopCapturer::CreateScreenCapturer(options);
    if (!capturer) {
      ++failures;
      if (throttled_count(failures, 50)) {
        log_fmt(t, "vdc desktop capture waiting for capturer: failures=%llu",
                static_cast<unsigned long long>(failures));
      }
      run_jobs(t);
      if (!t->stop_requested) std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }

    CaptureWorker worker(t);
    std::unique_ptr<webrtc::MouseCursorMonitor> cursor =
        webrtc::MouseCursorMonitor::Create(options);
    {
      auto displays = linux_host::display::system();
      const std::vector<ScreenEntry> list = read_screen_list(*capturer, *displays);
      if (!list.empty() &&
          capturer->SelectSource(static_cast<webrtc::DesktopCapturer::SourceId>(list.front().id))) {
        const std::int64_t id = list.front().id;
        t->current_source = id;
        t->active_display = active_display_for(id);
        if (t->cb.on_source_selected != nullptr) t->cb.on_source_selected(t->cb.user_data, id);
      }
    }
    capturer->Start(&worker);
    if (auto* controller = capturer->GetDelegatedSourceListController()) {
      controller->EnsureVisible();
      log_line(t, "vdc desktop capture delegated source selector requested");
    }
    if (cursor) {
      cursor->Init(&worker, webrtc::MouseCursorMonitor::SHAPE_ONLY);
    } else {
      log_line(t, "vdc mouse cursor monitor was not created");
    }
    t->capturer = capturer.get();
    t->permanent_error = false;
    log_line(t, "vdc desktop capture started");
    log_fmt(t, "vdc desktop capture changes from: %s", damage ? "damage" : "compare");
    report_screen_list(t);

    Clock::time_point pass_start{};
    bool first_pass = true;
    while (!t->stop_requested) {
      if (t->frame_interval_ns != 0 && !first_pass) {
        const auto due = pass_start + std::chrono::nanoseconds(t->frame_interval_ns);
        const auto now = Clock::now();
        if (now < due) std::this_thread::sleep_for(due - now);
        // Nothing changed in the last pass: with the server's DAMAGE, the
        // next change, cursor image or screen configuration announces
        // itself on the X connection, and jobs on the wake descriptor, so
        // the worker sleeps until then or until an unchanged frame is due.
        if (damage && !t->passed_frame && !t->pending_selection && !watch.seen()) {
          wait_for_x_events(options, t->wake_fd, t->delivery.next_due());
        }
      }
      first_pass = false;
      pass_start = Clock::now();
      run_jobs(t);
      if (t->pending_selection && t->frame_done) {
        const std::int64_t id = *t->pending_selection;
        t->pending_selection.reset();
        apply_selection(t, id);
      }
      if (t->stop_requested) break;
      if (t->permanent_error) {
        report_permanent(t, x11_cause(t));
        break;
      }
      if (!capture_once(t, cursor.get(), watch)) break;
    }

    t->capturer = nullptr;
    log_line(t, "vdc desktop capture stopped");
    cursor.reset();
    capturer.reset();
    break;
  }
}

void finish_release(pelm_capture_thread* t);

void capture_body(pelm_capture_thread* t) {
  t->stop_requested = false;
  t->permanent_error = false;
  t->cursor_hash_valid = false;
  t->cursor_hash = 0;
  t->frame_done = true;
  t->pending_selection.reset();
  t->current_source.reset();
  t->active_display = 0;
  t->frames = 0;
  t->temporary_errors = 0;
  t->capture_requests = 0;
  t->delivered = {};
  t->delivery.reset();
  t->every_pass = every_pass_for_tests();
  t->compositor = false;

  run_jobs(t);
  if (!t->stop_requested) {
    auto assertion = std::make_unique<DisplaySleepAssertion>(
        [t](const std::string& line) { log_line(t, line); });
    {
      pelm_base::MutexLock lock(t->assertion_mutex);
      t->assertion = std::move(assertion);
    }
    run_jobs(t);
    if (!t->stop_requested) capturer_loop(t);
    std::unique_ptr<DisplaySleepAssertion> dropped;
    {
      pelm_base::MutexLock lock(t->assertion_mutex);
      dropped = std::move(t->assertion);
    }
    dropped.reset();
  }
  bool release = false;
  {
    pelm_base::MutexLock lock(t->state_mutex);
    t->running = false;
    release = t->release_on_exit;
  }
  {
    pelm_base::MutexLock lock(t->job_mutex);
    t->jobs.clear();
  }
  if (release) {
    std::thread self;
    {
      pelm_base::MutexLock lock(t->state_mutex);
      self = std::move(t->worker);
    }
    // A thread cannot join itself: the keeper joins this one once it ended.
    if (self.joinable()) pelm_base::async::ThreadKeeper::instance().adopt_current(std::move(self));
    finish_release(t);
  }
}

// The end of the object's life, after its worker has ended: on_destroy,
// the assertion, the jobs, the memory.
void finish_release(pelm_capture_thread* t) {
  if (t->cb.on_destroy != nullptr) t->cb.on_destroy(t->cb.user_data);
  std::unique_ptr<DisplaySleepAssertion> assertion;
  {
    pelm_base::MutexLock lock(t->assertion_mutex);
    assertion = std::move(t->assertion);
  }
  assertion.reset();
  {
    pelm_base::MutexLock lock(t->job_mutex);
    t->jobs.clear();
  }
  if (t->wake_fd >= 0) close(t->wake_fd);
  delete t;
}

}  // namespace

}  // namespace pelm_native::capture

using pelm_native::capture::guarded;
using pelm_native::capture::Job;

extern "C" {

pelm_capture_thread* pelm_capture_thread_create(const pelm_capture_thread_callbacks* callbacks) {
  auto* t = new (std::nothrow) pelm_capture_thread();
  if (t == nullptr) return nullptr;
  t->wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (callbacks != nullptr) t->cb = *callbacks;
  return t;
}

void pelm_capture_thread_start(pelm_capture_thread* t) {
  if (t == nullptr) return;
  guarded("pelm_capture_thread_start", [&] {
    pelm_base::MutexLock lock(t->state_mutex);
    if (t->running) return;
    if (t->worker.joinable()) {
      if (t->worker.get_id() == std::this_thread::get_id()) {
        // Restarted from its own callback: the old worker ends right after.
        pelm_base::async::ThreadKeeper::instance().adopt_current(std::move(t->worker));
      } else {
        t->worker.join();
      }
    }
    t->running = true;
    try {
      t->worker = std::thread([t] { pelm_native::capture::capture_body(t); });
    } catch (const std::system_error&) {
      t->running = false;
    }
  });
}

void pelm_capture_thread_refresh_screen_sources(pelm_capture_thread* t) {
  if (t == nullptr) return;
  guarded("pelm_capture_thread_refresh_screen_sources", [&] {
    pelm_native::capture::append_job(t, Job{Job::Kind::Refresh, 0});
  });
}

void pelm_capture_thread_select_source_id(pelm_capture_thread* t, int64_t source_id) {
  if (t == nullptr) return;
  guarded("pelm_capture_thread_select_source_id", [&] {
    pelm_native::capture::append_job(t, Job{Job::Kind::Select, source_id});
  });
}

void pelm_capture_thread_request_frame(pelm_capture_thread* t) {
  if (t == nullptr) return;
  guarded("pelm_capture_thread_request_frame", [&] {
    pelm_native::capture::append_job(t, Job{Job::Kind::Frame, 0});
  });
}

void pelm_capture_thread_release(pelm_capture_thread* t) {
  if (t == nullptr) return;
  guarded("pelm_capture_thread_release", [&] {
    std::thread worker;
    {
      pelm_base::MutexLock lock(t->state_mutex);
      if (t->running) pelm_native::capture::append_job(t, Job{Job::Kind::Stop, 0});
      if (t->running && t->worker.get_id() == std::this_thread::get_id()) {
        // Called from a callback: the worker completes the release when its
        // run ends, right after this callback returns.
        t->release_on_exit = true;
        return;
      }
      worker = std::move(t->worker);
    }
    if (worker.joinable()) {
      if (worker.get_id() == std::this_thread::get_id()) {
        pelm_base::async::ThreadKeeper::instance().adopt_current(std::move(worker));
      } else {
        worker.join();
      }
    }
    pelm_native::capture::finish_release(t);
  });
}

}  // extern "C"
