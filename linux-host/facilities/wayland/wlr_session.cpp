#include "linux-host/facilities/wayland/wlr_session.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <ctime>
#include <utility>

#include "linux-host/facilities/wayland/backend_probe.hpp"
#include "linux-host/facilities/wayland/keyboard_layout.hpp"
#include "linux-host/facilities/wayland/wayland_socket.hpp"
#include "virtual-keyboard-unstable-v1-client-protocol.h"
#include "wlr-data-control-unstable-v1-client-protocol.h"
#include "wlr-screencopy-unstable-v1-client-protocol.h"
#include "wlr-virtual-pointer-unstable-v1-client-protocol.h"

namespace linux_host::wayland {

namespace {

constexpr std::uint32_t kKeymapFormatXkb = 1;
// One wheel step is this far in the pointer's axis units.
constexpr double kWheelStepDistance = 15.0;
// Absolute motion goes in this many steps per logical unit of the layout.
constexpr double kMotionSteps = 16.0;

}  // namespace

struct SessionListeners {
  static void seat_capabilities(void* data, wl_seat*, std::uint32_t caps);
  static void seat_name(void*, wl_seat*, const char*) {}
  static void offer_offer(void* data, zwlr_data_control_offer_v1*, const char* mime_type);
  static void device_data_offer(void* data, zwlr_data_control_device_v1*,
                                zwlr_data_control_offer_v1* offer);
  static void device_selection(void* data, zwlr_data_control_device_v1*,
                               zwlr_data_control_offer_v1* offer);
  static void device_finished(void* data, zwlr_data_control_device_v1*);
  static void source_send(void* data, zwlr_data_control_source_v1* source, const char* mime_type,
                          std::int32_t fd);
  static void source_cancelled(void* data, zwlr_data_control_source_v1* source);
};

namespace {

const wl_seat_listener kSeatListener = {SessionListeners::seat_capabilities,
                                        SessionListeners::seat_name};
const zwlr_data_control_offer_v1_listener kOfferListener = {SessionListeners::offer_offer};
const zwlr_data_control_device_v1_listener kDeviceListener = {SessionListeners::device_data_offer,
                                                              SessionListeners::device_selection,
                                                              SessionListeners::device_finished};
const zwlr_data_control_source_v1_listener kSourceListener = {SessionListeners::source_send,
                                                              SessionListeners::source_cancelled};

}  // namespace

// ---- opening --------------------------------------------------------------

std::expected<std::shared_ptr<WlrSession>, std::string> WlrSession::open(Logger log) {
  return open_own<WlrSession>(std::move(log));
}

std::expected<std::shared_ptr<WlrSession>, std::string> WlrSession::open_on(
    const std::string& socket_path, Logger log) {
  return open_at<WlrSession>(socket_path, std::move(log));
}

WlrSession::WlrSession(Logger log)
    : ClientSession("the compositor", "wlroots session", std::move(log),
                    [this] { changed_.notify_all(); }) {
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

WlrSession::~WlrSession() {
  close();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

std::expected<void, std::string> WlrSession::start(const std::string& socket_path) {
  pelm_base::MutexLock lock(mutex_);
  if (auto connected = connect(socket_path); !connected) return connected;
  shm_ = static_cast<wl_shm*>(bind(&wl_shm_interface, 1));
  seat_ = static_cast<wl_seat*>(bind(&wl_seat_interface, 5));
  screencopy_ = static_cast<zwlr_screencopy_manager_v1*>(
      bind(&zwlr_screencopy_manager_v1_interface, 3, &screencopy_version_));
  pointer_manager_ = static_cast<zwlr_virtual_pointer_manager_v1*>(
      bind(&zwlr_virtual_pointer_manager_v1_interface, 1));
  keyboard_manager_ = static_cast<zwp_virtual_keyboard_manager_v1*>(
      bind(&zwp_virtual_keyboard_manager_v1_interface, 1));
  data_manager_ =
      static_cast<zwlr_data_control_manager_v1*>(bind(&zwlr_data_control_manager_v1_interface, 1));
  // KWin has data control without screencopy: its clipboard is served too.
  if ((screencopy_ == nullptr || shm_ == nullptr) && data_manager_ == nullptr) {
    return failure("offers no wlroots screencopy");
  }
  if (seat_ != nullptr) wl_seat_add_listener(seat_, &kSeatListener, this);
  // The outputs' places and sizes, and the seat's capabilities.
  if (!roundtrip()) return failure("did not describe its outputs in time");
  set_up_keyboard();
  if (seat_ != nullptr && pointer_manager_ != nullptr) {
    pointer_ = zwlr_virtual_pointer_manager_v1_create_virtual_pointer(pointer_manager_, seat_);
  }
  if (seat_ != nullptr && data_manager_ != nullptr) {
    data_device_ = zwlr_data_control_manager_v1_get_data_device(data_manager_, seat_);
    zwlr_data_control_device_v1_add_listener(data_device_, &kDeviceListener, this);
  }
  // The clipboard as it stands, and whether the compositor took it all.
  if (!roundtrip() || refused()) return failure("refused the session's set-up");
  log_(started() + ", pointer " + (pointer_ != nullptr ? "yes" : "no") + ", keyboard " +
       (keyboard_ != nullptr ? "yes" : "no") + ", clipboard " +
       (data_device_ != nullptr ? "yes" : "no"));
  lock.unlock();
  thread_ = std::thread([this] { run_loop(); });
  return {};
}

void WlrSession::set_up_keyboard() {
  if (seat_ == nullptr || keyboard_manager_ == nullptr) return;
  // The layout the person uses, when the seat has a keyboard to say it.
  if ((seat_caps_ & WL_SEAT_CAPABILITY_KEYBOARD) != 0) {
    const std::string keymap = seat_keymap(display_, seat_, kSetupTimeout);
    if (!keymap.empty()) layout_ = KeyboardLayout::from_keymap(keymap);
  }
  if (!layout_) layout_ = KeyboardLayout::from_defaults();
  if (!layout_) {
    log_("wlroots session: no keymap could be made; no keyboard input");
    return;
  }
  const std::string& text = layout_->text();
  const int fd = ::memfd_create("pelm-keymap", MFD_CLOEXEC);
  if (fd < 0) return;
  // The compositor reads it as a string: its terminating NUL goes along.
  const std::size_t size = text.size() + 1;
  bool written = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  std::size_t done = 0;
  while (written && done < text.size()) {
    const ssize_t n =
        ::pwrite(fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n <= 0) written = false;
    done += n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  if (written) {
    keyboard_ = zwp_virtual_keyboard_manager_v1_create_virtual_keyboard(keyboard_manager_, seat_);
    zwp_virtual_keyboard_v1_keymap(keyboard_, kKeymapFormatXkb, fd,
                                   static_cast<std::uint32_t>(size));
  }
  ::close(fd);
}

// ---- the thread -------------------------------------------------------------

void WlrSession::run_loop() {
  pthread_setname_np(pthread_self(), "pelm-wlroots");
  pelm_base::MutexLock lock(mutex_);
  while (!stopping_ && !lost_) {
    while (wl_display_prepare_read(display_) != 0) {
      if (wl_display_dispatch_pending(display_) < 0) {
        mark_lost("the compositor connection broke");
        break;
      }
    }
    if (lost_) break;
    const bool pending_out = !flush_locked();
    if (lost_) {
      wl_display_cancel_read(display_);
      break;
    }
    pollfd fds[2] = {{wl_display_get_fd(display_), POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    if (pending_out) fds[0].events |= POLLOUT;
    lock.unlock();
    const int n = ::poll(fds, 2, 1000);
    lock.lock();
    if (n > 0 && (fds[0].revents & POLLIN) != 0) {
      if (wl_display_read_events(display_) < 0) {
        mark_lost("the compositor connection broke");
        break;
      }
    } else {
      wl_display_cancel_read(display_);
      if (n > 0 && (fds[0].revents & (POLLHUP | POLLERR)) != 0) {
        mark_lost("the compositor closed the connection");
        break;
      }
    }
    if ((fds[1].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t r = ::read(wake_fd_, &count, sizeof count);
    }
    if (wl_display_dispatch_pending(display_) < 0) {
      mark_lost("the compositor connection broke");
      break;
    }
  }
}

bool WlrSession::flush_locked() {
  if (display_ == nullptr || lost_) return true;
  if (wl_display_flush(display_) >= 0) return true;
  if (errno == EAGAIN) return false;
  mark_lost("the compositor connection broke");
  return true;
}

void WlrSession::wake() {
  if (wake_fd_ < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void WlrSession::mark_lost(const std::string& why) {
  if (!lose(why)) return;
  changed_.notify_all();
  signal_copies_locked();
}

void WlrSession::close() {
  {
    pelm_base::MutexLock lock(mutex_);
    if (display_ == nullptr) return;
    stopping_ = true;
  }
  wake();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  writers_.join_all();
  pelm_base::MutexLock lock(mutex_);
  if (source_ != nullptr) zwlr_data_control_source_v1_destroy(source_);
  source_ = nullptr;
  offers_.clear();
  if (data_device_ != nullptr) zwlr_data_control_device_v1_destroy(data_device_);
  if (data_manager_ != nullptr) zwlr_data_control_manager_v1_destroy(data_manager_);
  if (keyboard_ != nullptr) zwp_virtual_keyboard_v1_destroy(keyboard_);
  if (keyboard_manager_ != nullptr) zwp_virtual_keyboard_manager_v1_destroy(keyboard_manager_);
  if (pointer_ != nullptr) zwlr_virtual_pointer_v1_destroy(pointer_);
  if (pointer_manager_ != nullptr) zwlr_virtual_pointer_manager_v1_destroy(pointer_manager_);
  if (screencopy_ != nullptr) zwlr_screencopy_manager_v1_destroy(screencopy_);
  if (seat_ != nullptr) wl_seat_destroy(seat_);
  if (shm_ != nullptr) wl_shm_destroy(shm_);
  data_device_ = nullptr;
  data_manager_ = nullptr;
  keyboard_ = nullptr;
  keyboard_manager_ = nullptr;
  pointer_ = nullptr;
  pointer_manager_ = nullptr;
  screencopy_ = nullptr;
  seat_ = nullptr;
  shm_ = nullptr;
  disconnect();
  changed_.notify_all();
  signal_copies_locked();
}

// ---- outputs -------------------------------------------------------------

void SessionListeners::seat_capabilities(void* data, wl_seat*, std::uint32_t caps) {
  auto* s = static_cast<WlrSession*>(data);
  s->mutex_.assert_held();
  s->seat_caps_ = caps;
}

std::vector<WlrOutput> WlrSession::outputs() const {
  pelm_base::MutexLock lock(mutex_);
  return outputs_.outputs();
}

// ---- input ----------------------------------------------------------------

std::uint32_t WlrSession::now_ms() const {
  timespec t{};
  ::clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::uint32_t>(static_cast<std::uint64_t>(t.tv_sec) * 1000 +
                                    static_cast<std::uint64_t>(t.tv_nsec) / 1'000'000);
}

bool WlrSession::pointer_motion(double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y)) return false;
  {
    pelm_base::MutexLock lock(mutex_);
    if (lost_ || pointer_ == nullptr) return false;
    // The compositor spreads absolute motion over the layout's bounding box.
    std::int32_t left = 0, top = 0, right = 0, bottom = 0;
    bool any = false;
    for (const WlrOutput& i : outputs_.outputs()) {
      if (i.width <= 0) continue;
      left = any ? std::min(left, i.x) : i.x;
      top = any ? std::min(top, i.y) : i.y;
      right = any ? std::max(right, i.x + i.width) : i.x + i.width;
      bottom = any ? std::max(bottom, i.y + i.height) : i.y + i.height;
      any = true;
    }
    if (!any) return false;
    // In steps finer than a logical unit, so that a point lands on its
    // pixel of a scaled output too.
    const double w = right - left, h = bottom - top;
    const double fine_w = w * kMotionSteps, fine_h = h * kMotionSteps;
    const auto px = static_cast<std::uint32_t>(
        std::clamp(std::round((x - left) * kMotionSteps), 0.0, fine_w - 1));
    const auto py = static_cast<std::uint32_t>(
        std::clamp(std::round((y - top) * kMotionSteps), 0.0, fine_h - 1));
    zwlr_virtual_pointer_v1_motion_absolute(pointer_, now_ms(), px, py,
                                            static_cast<std::uint32_t>(fine_w),
                                            static_cast<std::uint32_t>(fine_h));
    zwlr_virtual_pointer_v1_frame(pointer_);
    flush_locked();
  }
  wake();
  return true;
}

bool WlrSession::pointer_button(std::uint32_t evdev_button, bool pressed) {
  {
    pelm_base::MutexLock lock(mutex_);
    if (lost_ || pointer_ == nullptr) return false;
    zwlr_virtual_pointer_v1_button(
        pointer_, now_ms(), evdev_button,
        pressed ? WL_POINTER_BUTTON_STATE_PRESSED : WL_POINTER_BUTTON_STATE_RELEASED);
    zwlr_virtual_pointer_v1_frame(pointer_);
    flush_locked();
  }
  wake();
  return true;
}

bool WlrSession::pointer_axis_discrete(std::uint32_t axis, std::int32_t steps) {
  if (axis > 1) return false;
  {
    pelm_base::MutexLock lock(mutex_);
    if (lost_ || pointer_ == nullptr) return false;
    if (steps == 0) return true;
    zwlr_virtual_pointer_v1_axis_source(pointer_, WL_POINTER_AXIS_SOURCE_WHEEL);
    zwlr_virtual_pointer_v1_axis_discrete(pointer_, now_ms(), axis,
                                          wl_fixed_from_double(steps * kWheelStepDistance), steps);
    zwlr_virtual_pointer_v1_frame(pointer_);
    flush_locked();
  }
  wake();
  return true;
}

void WlrSession::send_modifiers() {
  const auto m = layout_->modifiers();
  zwp_virtual_keyboard_v1_modifiers(keyboard_, m.depressed, m.latched, m.locked, m.group);
}

bool WlrSession::keyboard_key(std::uint32_t evdev_key, bool pressed) {
  {
    pelm_base::MutexLock lock(mutex_);
    if (lost_ || keyboard_ == nullptr) return false;
    const auto before = layout_->modifiers();
    zwp_virtual_keyboard_v1_key(
        keyboard_, now_ms(), evdev_key,
        pressed ? WL_KEYBOARD_KEY_STATE_PRESSED : WL_KEYBOARD_KEY_STATE_RELEASED);
    if (layout_->update(evdev_key, pressed) != before) send_modifiers();
    flush_locked();
  }
  wake();
  return true;
}

// ---- the clipboard -----------------------------------------------------------

bool WlrSession::enable_clipboard() {
  pelm_base::MutexLock lock(mutex_);
  return !lost_ && data_device_ != nullptr;
}

std::uint64_t WlrSession::selection_changes() const {
  pelm_base::MutexLock lock(mutex_);
  return offers_.changes();
}

std::optional<SelectionOwner> WlrSession::selection_owner() const {
  pelm_base::MutexLock lock(mutex_);
  if (source_ != nullptr) return SelectionOwner{{}, true};
  const DataOffers::Offer* selection = offers_.selection();
  if (selection == nullptr) return std::nullopt;
  return SelectionOwner{selection->mime_types, false};
}

int WlrSession::selection_read(const std::string& mime_type) {
  int fds[2] = {-1, -1};
  {
    pelm_base::MutexLock lock(mutex_);
    const DataOffers::Offer* selection = offers_.selection();
    if (lost_ || selection == nullptr) return -1;
    if (std::find(selection->mime_types.begin(), selection->mime_types.end(), mime_type) ==
        selection->mime_types.end()) {
      return -1;
    }
    if (::pipe2(fds, O_CLOEXEC) != 0) return -1;
    // The request carries a copy of the descriptor; ours goes at once, so
    // that the owner's close is the end of the data.
    zwlr_data_control_offer_v1_receive(static_cast<zwlr_data_control_offer_v1*>(selection->proxy),
                                       mime_type.c_str(), fds[1]);
    flush_locked();
  }
  ::close(fds[1]);
  wake();
  return fds[0];
}

bool WlrSession::set_selection(const std::vector<std::string>& mime_types, Provider provide) {
  {
    pelm_base::MutexLock lock(mutex_);
    if (lost_ || data_device_ == nullptr || data_manager_ == nullptr) return false;
    zwlr_data_control_source_v1* source =
        zwlr_data_control_manager_v1_create_data_source(data_manager_);
    if (source == nullptr) return false;
    zwlr_data_control_source_v1_add_listener(source, &kSourceListener, this);
    for (const auto& type : mime_types) zwlr_data_control_source_v1_offer(source, type.c_str());
    zwlr_data_control_device_v1_set_selection(data_device_, source);
    // The one before is cancelled by the new one's taking over.
    if (source_ != nullptr) zwlr_data_control_source_v1_destroy(source_);
    source_ = source;
    provider_ = std::move(provide);
    flush_locked();
  }
  wake();
  return true;
}

void SessionListeners::offer_offer(void* data, zwlr_data_control_offer_v1*, const char* mime_type) {
  DataOffers::offered(static_cast<DataOffers::Offer*>(data), mime_type);
}

void SessionListeners::device_data_offer(void* data, zwlr_data_control_device_v1*,
                                         zwlr_data_control_offer_v1* offer) {
  auto* s = static_cast<WlrSession*>(data);
  s->mutex_.assert_held();
  zwlr_data_control_offer_v1_add_listener(offer, &kOfferListener, s->offers_.announced(offer));
}

void SessionListeners::device_selection(void* data, zwlr_data_control_device_v1*,
                                        zwlr_data_control_offer_v1* offer) {
  auto* s = static_cast<WlrSession*>(data);
  s->mutex_.assert_held();
  // While our source is not cancelled, the selection is ours.
  s->offers_.selected(offer, s->source_ != nullptr);
  s->changed_.notify_all();
}

void SessionListeners::device_finished(void* data, zwlr_data_control_device_v1*) {
  auto* s = static_cast<WlrSession*>(data);
  s->mutex_.assert_held();
  // The seat went: the clipboard is no more.
  zwlr_data_control_device_v1_destroy(s->data_device_);
  s->data_device_ = nullptr;
  s->log_("wlroots session: the seat's clipboard ended");
}

void SessionListeners::source_send(void* data, zwlr_data_control_source_v1* source,
                                   const char* mime_type, std::int32_t fd) {
  auto* s = static_cast<WlrSession*>(data);
  s->mutex_.assert_held();
  std::optional<std::string> bytes;
  if (source == s->source_ && s->provider_ && mime_type != nullptr) bytes = s->provider_(mime_type);
  if (!bytes) {
    // Answered with nothing: the reader sees the end at once.
    ::close(fd);
    return;
  }
  // The other application reads at its own pace, on a thread of its own.
  s->writers_.start(fd, std::move(*bytes), nullptr);
}

void SessionListeners::source_cancelled(void* data, zwlr_data_control_source_v1* source) {
  auto* s = static_cast<WlrSession*>(data);
  s->mutex_.assert_held();
  if (source == s->source_) s->source_ = nullptr;
  zwlr_data_control_source_v1_destroy(source);
  s->changed_.notify_all();
}

void WlrSession::destroy_offer(void* proxy) {
  zwlr_data_control_offer_v1_destroy(static_cast<zwlr_data_control_offer_v1*>(proxy));
}

// ---- the holder ------------------------------------------------------------------

std::shared_ptr<WlrSession> WlrSession::shared() {
  static ProcessSession<WlrSession> holder;
  return holder.get([] { return open(); });
}

}  // namespace linux_host::wayland
