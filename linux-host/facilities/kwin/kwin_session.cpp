#include "linux-host/facilities/kwin/kwin_session.hpp"

#include <wayland-client.h>

#include <cmath>
#include <utility>

#include "kde-fake-input-client-protocol.h"
#include "linux-host/facilities/wayland/wayland_socket.hpp"
#include "pelm-base/src/log/log.hpp"
#include "zkde-screencast-unstable-v1-client-protocol.h"

namespace linux_host::kwin {

namespace {

// Fake input types keys from this version on.
constexpr std::uint32_t kFakeInputKeys = 4;
constexpr std::uint32_t kPressed = 1;
constexpr std::uint32_t kReleased = 0;
// One wheel step is this far in the pointer's axis units.
constexpr double kWheelStepDistance = 15.0;

const zkde_screencast_stream_unstable_v1_listener kStreamListener = {
    KwinStream::on_closed, KwinStream::on_created, KwinStream::on_failed};

}  // namespace

// ---- opening --------------------------------------------------------------

std::expected<std::shared_ptr<KwinSession>, std::string> KwinSession::open(Logger log) {
  return open_own<KwinSession>(std::move(log));
}

std::expected<std::shared_ptr<KwinSession>, std::string> KwinSession::open_on(
    const std::string& socket_path, Logger log) {
  return open_at<KwinSession>(socket_path, std::move(log));
}

KwinSession::KwinSession(Logger log) : ClientSession("KWin", "kwin session", std::move(log)) {}

KwinSession::~KwinSession() { close(); }

std::expected<void, std::string> KwinSession::start(const std::string& socket_path) {
  pelm_base::MutexLock lock(mutex_);
  // The globals, then the outputs' descriptions.
  if (auto connected = connect(socket_path); !connected) return connected;
  if (!roundtrip()) return failure("did not announce its globals in time");
  const std::uint32_t fake_input_version = announced(&org_kde_kwin_fake_input_interface);
  if (announced(&zkde_screencast_unstable_v1_interface) == 0 ||
      fake_input_version < kFakeInputKeys) {
    return failure("does not offer this process its screen cast and fake input (version 4)");
  }
  fake_input_ = static_cast<org_kde_kwin_fake_input*>(
      bind(&org_kde_kwin_fake_input_interface, kFakeInputKeys));
  screencast_ =
      static_cast<zkde_screencast_unstable_v1*>(bind(&zkde_screencast_unstable_v1_interface, 1));
  // The device says who it is; KWin grants it by the desktop entry.
  org_kde_kwin_fake_input_authenticate(fake_input_, "ZedeVIV",
                                       "remote control of this desktop by an operator");
  if (!roundtrip() || refused()) return failure("refused the session's set-up");
  log_(started() + ", fake input version " + std::to_string(fake_input_version));
  return {};
}

bool KwinSession::pump_locked() {
  if (lost_ || display_ == nullptr) return false;
  if (wayland::dispatch_until(
          display_, [] { return false; }, std::chrono::milliseconds(0)) ==
      wayland::Dispatch::broken) {
    lose("the compositor connection broke");
    return false;
  }
  if (refused()) {
    lose("KWin reported a protocol error");
    return false;
  }
  return true;
}

bool KwinSession::usable_locked() { return pump_locked() && fake_input_ != nullptr; }

bool KwinSession::lost() {
  pelm_base::MutexLock lock(mutex_);
  pump_locked();
  return lost_;
}

void KwinSession::close() {
  pelm_base::MutexLock lock(mutex_);
  if (display_ == nullptr) return;
  if (screencast_ != nullptr) zkde_screencast_unstable_v1_destroy(screencast_);
  if (fake_input_ != nullptr) org_kde_kwin_fake_input_destroy(fake_input_);
  screencast_ = nullptr;
  fake_input_ = nullptr;
  disconnect();
}

std::vector<wayland::LogicalOutput> KwinSession::outputs() {
  pelm_base::MutexLock lock(mutex_);
  pump_locked();
  return outputs_.outputs();
}

// ---- input ----------------------------------------------------------------

bool KwinSession::pointer_motion(double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y)) return false;
  pelm_base::MutexLock lock(mutex_);
  if (!usable_locked()) return false;
  org_kde_kwin_fake_input_pointer_motion_absolute(fake_input_, wl_fixed_from_double(x),
                                                  wl_fixed_from_double(y));
  return pump_locked();
}

bool KwinSession::pointer_button(std::uint32_t evdev_button, bool pressed) {
  pelm_base::MutexLock lock(mutex_);
  if (!usable_locked()) return false;
  org_kde_kwin_fake_input_button(fake_input_, evdev_button, pressed ? kPressed : kReleased);
  return pump_locked();
}

bool KwinSession::pointer_axis_discrete(std::uint32_t axis, std::int32_t steps) {
  if (axis > 1) return false;
  pelm_base::MutexLock lock(mutex_);
  if (!usable_locked()) return false;
  if (steps == 0) return true;
  org_kde_kwin_fake_input_axis(fake_input_, axis, wl_fixed_from_double(steps * kWheelStepDistance));
  return pump_locked();
}

bool KwinSession::keyboard_key(std::uint32_t evdev_key, bool pressed) {
  pelm_base::MutexLock lock(mutex_);
  if (!usable_locked()) return false;
  org_kde_kwin_fake_input_keyboard_key(fake_input_, evdev_key, pressed ? kPressed : kReleased);
  return pump_locked();
}

// ---- screen casts -------------------------------------------------------------

std::expected<std::unique_ptr<KwinStream>, std::string> KwinSession::stream_output(
    std::size_t index, std::chrono::milliseconds timeout) {
  std::unique_ptr<KwinStream> stream;
  {
    pelm_base::MutexLock lock(mutex_);
    if (!pump_locked()) return std::unexpected("the KWin session is lost: " + lost_reason_);
    if (screencast_ == nullptr) return std::unexpected(std::string("KWin offers no screen cast"));
    const auto list = outputs_.outputs();
    if (index >= list.size()) return std::unexpected("no output " + std::to_string(index + 1));
    stream.reset(new KwinStream(shared_from_this(), list[index].name));
    stream->proxy_ = zkde_screencast_unstable_v1_stream_output(
        screencast_, list[index].proxy, ZKDE_SCREENCAST_UNSTABLE_V1_POINTER_METADATA);
    zkde_screencast_stream_unstable_v1_add_listener(stream->proxy_, &kStreamListener, stream.get());
    const auto answered = wayland::dispatch_until(
        display_, [&] { return stream->created_ || !stream->failure_.empty() || stream->closed_; },
        timeout);
    if (answered == wayland::Dispatch::broken) lose("the compositor connection broke");
    if (answered != wayland::Dispatch::done || !stream->created_) {
      std::string why =
          !stream->failure_.empty()
              ? "KWin refused the screen cast of " + stream->output_name_ + ": " + stream->failure_
          : lost_ ? "the KWin session is lost: " + lost_reason_
                  : "KWin made no screen cast of " + stream->output_name_ + " in " +
                        std::to_string(timeout.count()) + " ms";
      zkde_screencast_stream_unstable_v1_close(stream->proxy_);
      stream->proxy_ = nullptr;
      return std::unexpected(std::move(why));
    }
  }
  log_("kwin screen cast of " + stream->output_name_ +
       " created: node=" + std::to_string(stream->node_));
  return stream;
}

KwinStream::KwinStream(std::shared_ptr<KwinSession> session, std::string output_name)
    : session_(std::move(session)), output_name_(std::move(output_name)) {}

KwinStream::~KwinStream() {
  pelm_base::MutexLock lock(session_->mutex_);
  if (proxy_ == nullptr || session_->display_ == nullptr) return;
  zkde_screencast_stream_unstable_v1_close(proxy_);
  if (!session_->lost_) wl_display_flush(session_->display_);
}

bool KwinStream::closed() {
  pelm_base::MutexLock lock(session_->mutex_);
  session_->pump_locked();
  return closed_ || session_->lost_;
}

void KwinStream::on_closed(void* data, zkde_screencast_stream_unstable_v1*) {
  static_cast<KwinStream*>(data)->closed_ = true;
}

void KwinStream::on_created(void* data, zkde_screencast_stream_unstable_v1*, std::uint32_t node) {
  auto* s = static_cast<KwinStream*>(data);
  s->node_ = node;
  s->created_ = true;
}

void KwinStream::on_failed(void* data, zkde_screencast_stream_unstable_v1*, const char* error) {
  static_cast<KwinStream*>(data)->failure_ = error != nullptr && *error != '\0' ? error : "failed";
}

// ---- the holder ------------------------------------------------------------------

std::shared_ptr<KwinSession> KwinSession::shared() {
  static wayland::ProcessSession<KwinSession> holder;
  return holder.get([] {
    // What the session did and why it failed reach the process's log.
    auto log = [](const std::string& line) { PELM_INFO("linux_host::kwin", line); };
    auto opened = open(log);
    if (!opened) log("no kwin session: " + opened.error());
    return opened;
  });
}

}  // namespace linux_host::kwin
