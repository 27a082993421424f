#include "linux-host/facilities/kwin/kwin_session.hpp"

#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <thread>
#include <utility>

#include "kde-fake-input-client-protocol.h"
#include "linux-host/facilities/wayland/backend_probe.hpp"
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

}  // namespace

struct KwinListeners {
  static void global(void* data, wl_registry* registry, std::uint32_t name, const char* interface,
                     std::uint32_t version) {
    auto* s = static_cast<KwinSession*>(data);
    if (interface == nullptr) return;
    if (s->outputs_.add_global(registry, name, interface, version)) return;
    if (std::strcmp(interface, org_kde_kwin_fake_input_interface.name) == 0) {
      s->fake_input_name_ = name;
      s->fake_input_version_ = version;
    } else if (std::strcmp(interface, zkde_screencast_unstable_v1_interface.name) == 0) {
      s->screencast_name_ = name;
      s->screencast_version_ = version;
    }
  }
  static void global_remove(void* data, wl_registry*, std::uint32_t name) {
    static_cast<KwinSession*>(data)->outputs_.remove_global(name);
  }
};

namespace {

const wl_registry_listener kRegistryListener = {KwinListeners::global,
                                                KwinListeners::global_remove};
const zkde_screencast_stream_unstable_v1_listener kStreamListener = {
    KwinStream::on_closed, KwinStream::on_created, KwinStream::on_failed};

KwinSession::Logger quiet() {
  return [](const std::string&) {};
}

}  // namespace

// ---- opening --------------------------------------------------------------

std::expected<std::shared_ptr<KwinSession>, std::string> KwinSession::open(Logger log) {
  const wayland::Endpoints where = wayland::own_endpoints();
  if (where.wayland_socket.empty()) {
    return std::unexpected(std::string("no Wayland socket (WAYLAND_DISPLAY, XDG_RUNTIME_DIR)"));
  }
  return open_on(where.wayland_socket, std::move(log));
}

std::expected<std::shared_ptr<KwinSession>, std::string> KwinSession::open_on(
    const std::string& socket_path, Logger log) {
  std::shared_ptr<KwinSession> s(new KwinSession(std::move(log)));
  if (auto started = s->start(socket_path); !started) return std::unexpected(started.error());
  return s;
}

KwinSession::KwinSession(Logger log) : log_(log ? std::move(log) : quiet()) {}

KwinSession::~KwinSession() { close(); }

std::expected<void, std::string> KwinSession::start(const std::string& socket_path) {
  std::lock_guard lock(mutex_);
  socket_path_ = socket_path;
  wayland::DisplayPtr display = wayland::connect_display(socket_path);
  if (!display) return std::unexpected("cannot connect to KWin at " + socket_path);
  display_ = display.release();
  registry_ = wl_display_get_registry(display_);
  wl_registry_add_listener(registry_, &kRegistryListener, this);
  // The globals, then the outputs' descriptions.
  if (!wayland::roundtrip(display_, kSetupTimeout) ||
      !wayland::roundtrip(display_, kSetupTimeout)) {
    return std::unexpected(std::string("KWin did not announce its globals in time"));
  }
  if (screencast_name_ == 0 || fake_input_name_ == 0 || fake_input_version_ < kFakeInputKeys) {
    return std::unexpected(
        std::string("KWin does not offer this process its screen cast and fake input (version 4)"));
  }
  fake_input_ = static_cast<org_kde_kwin_fake_input*>(
      wl_registry_bind(registry_, fake_input_name_, &org_kde_kwin_fake_input_interface,
                       std::min(fake_input_version_, kFakeInputKeys)));
  screencast_ = static_cast<zkde_screencast_unstable_v1*>(
      wl_registry_bind(registry_, screencast_name_, &zkde_screencast_unstable_v1_interface, 1));
  // The device says who it is; KWin grants it by the desktop entry.
  org_kde_kwin_fake_input_authenticate(fake_input_, "ZedeVIV",
                                       "remote control of this desktop by an operator");
  if (!wayland::roundtrip(display_, kSetupTimeout) || wl_display_get_error(display_) != 0) {
    return std::unexpected(std::string("KWin refused the session's set-up"));
  }
  log_("kwin session started: " + std::to_string(outputs_.outputs().size()) + " output(s)" +
       (outputs_.has_manager() ? "" : " (no xdg-output: places from wl_output)") +
       ", fake input version " + std::to_string(fake_input_version_));
  return {};
}

bool KwinSession::pump_locked() {
  if (lost_ || display_ == nullptr) return false;
  if (wayland::dispatch_until(
          display_, [] { return false; }, std::chrono::milliseconds(0)) ==
      wayland::Dispatch::broken) {
    mark_lost("the compositor connection broke");
    return false;
  }
  if (wl_display_get_error(display_) != 0) {
    mark_lost("KWin reported a protocol error");
    return false;
  }
  return true;
}

bool KwinSession::usable_locked() { return pump_locked() && fake_input_ != nullptr; }

void KwinSession::mark_lost(const std::string& why) {
  if (lost_.exchange(true)) return;
  std::string reason = why;
  if (display_ != nullptr) {
    if (const int err = wl_display_get_error(display_); err != 0) {
      reason += std::string(": ") + std::strerror(err);
    }
  }
  lost_reason_ = reason;
  log_("kwin session lost: " + reason);
}

bool KwinSession::lost() {
  std::lock_guard lock(mutex_);
  pump_locked();
  return lost_;
}

std::string KwinSession::lost_reason() const {
  std::lock_guard lock(mutex_);
  return lost_reason_;
}

void KwinSession::close() {
  std::lock_guard lock(mutex_);
  if (display_ == nullptr) return;
  if (screencast_ != nullptr) zkde_screencast_unstable_v1_destroy(screencast_);
  if (fake_input_ != nullptr) org_kde_kwin_fake_input_destroy(fake_input_);
  outputs_.destroy();
  if (registry_ != nullptr) wl_registry_destroy(registry_);
  screencast_ = nullptr;
  fake_input_ = nullptr;
  registry_ = nullptr;
  if (!lost_) wl_display_flush(display_);
  wl_display_disconnect(display_);
  display_ = nullptr;
  if (!lost_.exchange(true)) lost_reason_ = "closed";
}

std::vector<wayland::LogicalOutput> KwinSession::outputs() {
  std::lock_guard lock(mutex_);
  pump_locked();
  return outputs_.outputs();
}

// ---- input ----------------------------------------------------------------

bool KwinSession::pointer_motion(double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y)) return false;
  std::lock_guard lock(mutex_);
  if (!usable_locked()) return false;
  org_kde_kwin_fake_input_pointer_motion_absolute(fake_input_, wl_fixed_from_double(x),
                                                  wl_fixed_from_double(y));
  return pump_locked();
}

bool KwinSession::pointer_button(std::uint32_t evdev_button, bool pressed) {
  std::lock_guard lock(mutex_);
  if (!usable_locked()) return false;
  org_kde_kwin_fake_input_button(fake_input_, evdev_button, pressed ? kPressed : kReleased);
  return pump_locked();
}

bool KwinSession::pointer_axis_discrete(std::uint32_t axis, std::int32_t steps) {
  if (axis > 1) return false;
  std::lock_guard lock(mutex_);
  if (!usable_locked()) return false;
  if (steps == 0) return true;
  org_kde_kwin_fake_input_axis(fake_input_, axis, wl_fixed_from_double(steps * kWheelStepDistance));
  return pump_locked();
}

bool KwinSession::keyboard_key(std::uint32_t evdev_key, bool pressed) {
  std::lock_guard lock(mutex_);
  if (!usable_locked()) return false;
  org_kde_kwin_fake_input_keyboard_key(fake_input_, evdev_key, pressed ? kPressed : kReleased);
  return pump_locked();
}

// ---- screen casts -------------------------------------------------------------

std::expected<std::unique_ptr<KwinStream>, std::string> KwinSession::stream_output(
    std::size_t index, std::chrono::milliseconds timeout) {
  std::unique_ptr<KwinStream> stream;
  {
    std::lock_guard lock(mutex_);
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
    if (answered == wayland::Dispatch::broken) mark_lost("the compositor connection broke");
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
  std::lock_guard lock(session_->mutex_);
  if (proxy_ == nullptr || session_->display_ == nullptr) return;
  zkde_screencast_stream_unstable_v1_close(proxy_);
  if (!session_->lost_) wl_display_flush(session_->display_);
}

bool KwinStream::closed() {
  std::lock_guard lock(session_->mutex_);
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
  static std::mutex mutex;
  static std::shared_ptr<KwinSession> session;
  static std::chrono::steady_clock::time_point tried{};
  std::lock_guard lock(mutex);
  if (session && !session->lost()) return session;
  session.reset();
  // While KWin cannot be had, it is asked at most once a second.
  const auto now = std::chrono::steady_clock::now();
  if (tried != std::chrono::steady_clock::time_point{} && now < tried + std::chrono::seconds(1)) {
    return nullptr;
  }
  tried = now;
  // What the session did and why it failed reach the process's log.
  auto log = [](const std::string& line) { PELM_INFO("linux_host::kwin", line); };
  if (auto opened = open(log)) {
    session = std::move(*opened);
  } else {
    log("no kwin session: " + opened.error());
  }
  return session;
}

}  // namespace linux_host::kwin
