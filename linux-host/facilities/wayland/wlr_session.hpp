// A wlroots compositor (sway and others) as our layers use it: one client
// connection to its socket with the globals that remote control needs:
// - the outputs (wl_output with zxdg_output_v1, xdg_output.hpp), which are
//   the displays, with their places and logical sizes in the compositor's
//   layout;
// - one virtual pointer (zwlr_virtual_pointer_v1), moved in layout
//   coordinates;
// - one virtual keyboard (zwp_virtual_keyboard_v1) with a keymap of our own:
//   the seat's keymap when the seat has a keyboard (the layout the person
//   uses), else one made from the XKB defaults; the compositor takes no
//   modifier state from a virtual keyboard's keys, so the session follows
//   it (keyboard_layout.hpp) and says it;
// - the clipboard of the seat (zwlr_data_control_v1);
// - frames of an output copied into shared memory on change
//   (zwlr_screencopy_v1 with damage), see ScreenCopy below.
//
// A thread ("pelm-wlroots") dispatches the compositor's events; every field
// is guarded by the session's one mutex (ClientSession's mutex_), which the
// thread holds while it dispatches. The
// session is lost when the connection breaks or the compositor reports a
// protocol error; every call then fails at once, and shared() makes a new
// one on a later call. Nothing waits unbounded on the compositor: requests
// are sent without waiting for answers, and setting up waits at most
// kSetupTimeout.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "linux-host/facilities/wayland/client_session.hpp"
#include "linux-host/facilities/wayland/compositor_clipboard.hpp"
#include "linux-host/facilities/wayland/wlr_offers.hpp"
#include "linux-host/facilities/wayland/xdg_output.hpp"
#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/invariant/mutex.hpp"

struct wl_shm;
struct wl_seat;
struct zwlr_screencopy_manager_v1;
struct zwlr_screencopy_frame_v1;
struct wl_buffer;
struct zwlr_virtual_pointer_manager_v1;
struct zwlr_virtual_pointer_v1;
struct zwp_virtual_keyboard_manager_v1;
struct zwp_virtual_keyboard_v1;
struct zwlr_data_control_manager_v1;
struct zwlr_data_control_device_v1;
struct zwlr_data_control_source_v1;
struct zwlr_data_control_offer_v1;

namespace linux_host::wayland {

class KeyboardLayout;
class ScreenCopy;

// One output: its name, its place and size in the layout (logical units),
// its size in pixels and its scale (xdg_output.hpp).
using WlrOutput = LogicalOutput;

class WlrSession final : public ClientSession,
                         public ClipboardBackend,
                         public std::enable_shared_from_this<WlrSession> {
 public:
  // A new session on the socket of this process's environment
  // (own_endpoints), or on a given socket. The error says what failed.
  static std::expected<std::shared_ptr<WlrSession>, std::string> open(Logger log = {});
  static std::expected<std::shared_ptr<WlrSession>, std::string> open_on(
      const std::string& socket_path, Logger log = {});

  ~WlrSession() override;
  WlrSession(const WlrSession&) = delete;
  WlrSession& operator=(const WlrSession&) = delete;

  // The outputs, in the order the compositor announced them.
  std::vector<WlrOutput> outputs() const;
  bool lost() const { return lost_.load(); }
  // Ends the session now, as dropping the last holder does.
  void close();

  // ---- input (each false at once when the session is lost) -----------
  // The pointer and the keyboard are made in start() and cleared as the
  // session closes, which another thread may do while these are asked.
  bool has_pointer() const {
    pelm_base::MutexLock lock(mutex_);
    return pointer_ != nullptr;
  }
  bool has_keyboard() const {
    pelm_base::MutexLock lock(mutex_);
    return keyboard_ != nullptr;
  }
  // Absolute motion to a point of the layout (kept inside it).
  bool pointer_motion(double x, double y);
  // evdev button codes (BTN_LEFT = 0x110, ...).
  bool pointer_button(std::uint32_t evdev_button, bool pressed);
  // Discrete wheel steps: axis 0 vertical, 1 horizontal; positive steps go
  // down (or right).
  bool pointer_axis_discrete(std::uint32_t axis, std::int32_t steps);
  // evdev key codes (KEY_A = 30, ...); the modifier state follows.
  bool keyboard_key(std::uint32_t evdev_key, bool pressed);
  // The keymap of the virtual keyboard (null without one); it lives as
  // long as the session.
  const KeyboardLayout* layout() const {
    pelm_base::MutexLock lock(mutex_);
    return keyboard_ != nullptr ? layout_.get() : nullptr;
  }

  // ---- clipboard (data control) ----------------------------------------
  bool enable_clipboard() override;
  std::uint64_t selection_changes() const override;
  std::optional<SelectionOwner> selection_owner() const override;
  int selection_read(const std::string& mime_type) override;
  bool set_selection(const std::vector<std::string>& mime_types, Provider provide) override;

  // ---- screen copy -------------------------------------------------------
  // Frames of output `index` (in outputs() order), each after a change.
  std::expected<std::unique_ptr<ScreenCopy>, std::string> screen_copy(std::size_t index);

  // The process's session, shared by its layers (one virtual pointer and
  // keyboard for the process): the one made before while the compositor
  // keeps it, else a new one on the socket of this process's environment (at
  // most one try a second while the compositor does not answer); null when
  // there is none.
  static std::shared_ptr<WlrSession> shared();

 private:
  friend class ScreenCopy;
  friend struct SessionListeners;
  friend class ClientSession;
  explicit WlrSession(Logger log);
  std::expected<void, std::string> start(const std::string& socket_path);
  void set_up_keyboard() PELM_REQUIRES(mutex_);
  void run_loop();
  void wake();
  void mark_lost(const std::string& why) PELM_REQUIRES(mutex_);
  bool flush_locked() PELM_REQUIRES(mutex_);
  void signal_copies_locked() PELM_REQUIRES(mutex_);
  std::uint32_t now_ms() const;
  void send_modifiers() PELM_REQUIRES(mutex_);

  std::condition_variable changed_;
  wl_shm* shm_ PELM_GUARDED_BY(mutex_) = nullptr;
  wl_seat* seat_ PELM_GUARDED_BY(mutex_) = nullptr;
  std::uint32_t seat_caps_ PELM_GUARDED_BY(mutex_) = 0;
  zwlr_screencopy_manager_v1* screencopy_ PELM_GUARDED_BY(mutex_) = nullptr;
  std::uint32_t screencopy_version_ PELM_GUARDED_BY(mutex_) = 0;
  zwlr_virtual_pointer_manager_v1* pointer_manager_ PELM_GUARDED_BY(mutex_) = nullptr;
  zwlr_virtual_pointer_v1* pointer_ PELM_GUARDED_BY(mutex_) = nullptr;
  zwp_virtual_keyboard_manager_v1* keyboard_manager_ PELM_GUARDED_BY(mutex_) = nullptr;
  zwp_virtual_keyboard_v1* keyboard_ PELM_GUARDED_BY(mutex_) = nullptr;
  std::unique_ptr<KeyboardLayout> layout_ PELM_GUARDED_BY(mutex_);
  std::string seat_keymap_ PELM_GUARDED_BY(mutex_);
  zwlr_data_control_manager_v1* data_manager_ PELM_GUARDED_BY(mutex_) = nullptr;
  zwlr_data_control_device_v1* data_device_ PELM_GUARDED_BY(mutex_) = nullptr;
  static void destroy_offer(void* proxy);
  DataOffers offers_ PELM_GUARDED_BY(mutex_){
      &destroy_offer};  // other applications' offers, and their selection
  zwlr_data_control_source_v1* source_ PELM_GUARDED_BY(mutex_) =
      nullptr;  // ours, while it holds the clipboard
  Provider provider_ PELM_GUARDED_BY(mutex_);
  // Started by the dispatching thread under the lock; joined once it ended.
  PasteWriters writers_;
  bool stopping_ PELM_GUARDED_BY(mutex_) = false;
  int wake_fd_ = -1;
  std::thread thread_;
  // The screen copies made on this session and not yet destroyed, woken
  // when it is lost or closed.
  std::vector<ScreenCopy*> copies_ PELM_GUARDED_BY(mutex_);
};

// Frames of one output, copied into shared memory each time it changed
// (the compositor waits for a change before it copies, and says which
// rectangles changed). One frame is asked for at a time: the next once the
// one before was taken.
class ScreenCopy {
 public:
  struct Rect {
    std::int32_t x = 0;
    std::int32_t y = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    bool operator==(const Rect&) const = default;
  };
  // One copied frame: 4 bytes a pixel in memory order B, G, R, X (the
  // format's other byte orders are turned into this one), top row first.
  struct Frame {
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t stride = 0;
    const std::uint8_t* pixels = nullptr;
    // What changed since the frame before (the whole frame for the first).
    std::vector<Rect> damage;
  };

  ~ScreenCopy();
  ScreenCopy(const ScreenCopy&) = delete;
  ScreenCopy& operator=(const ScreenCopy&) = delete;

  // When a frame came since the last take: `use` sees it (on the caller's
  // thread; the pixels stay valid only during the call) and the next frame
  // is asked for. False when none came.
  bool take(const std::function<void(const Frame&)>& use);
  // The compositor refused to copy the output, or the session is lost.
  bool failed() const;
  std::string failure() const;
  const std::string& output_name() const { return output_name_; }
  // Readable once a frame came since the last take, and for good once
  // copying failed or the session was lost or closed: a caller may sleep on
  // it instead of asking again and again. -1 when there is none (the caller
  // then asks on every pass). It lives as long as this copy.
  int ready_fd() const { return ready_fd_; }

  // The compositor's events about the frame being copied.
  static void on_buffer(void* data, zwlr_screencopy_frame_v1*, std::uint32_t format,
                        std::uint32_t width, std::uint32_t height, std::uint32_t stride);
  static void on_flags(void* data, zwlr_screencopy_frame_v1*, std::uint32_t flags);
  static void on_ready(void* data, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t,
                       std::uint32_t);
  static void on_failed(void* data, zwlr_screencopy_frame_v1*);
  static void on_damage(void* data, zwlr_screencopy_frame_v1*, std::uint32_t x, std::uint32_t y,
                        std::uint32_t width, std::uint32_t height);
  static void on_linux_dmabuf(void* data, zwlr_screencopy_frame_v1*, std::uint32_t, std::uint32_t,
                              std::uint32_t);
  static void on_buffer_done(void* data, zwlr_screencopy_frame_v1*);

 private:
  friend class WlrSession;
  ScreenCopy(std::shared_ptr<WlrSession> session, wl_output* output, std::string name);
  void request() PELM_REQUIRES(session_->mutex_);
  bool ensure_buffer() PELM_REQUIRES(session_->mutex_);
  void release_buffer() PELM_REQUIRES(session_->mutex_);

  void copy() PELM_REQUIRES(session_->mutex_);
  // Makes ready_fd readable (a write to an eventfd, which needs no lock).
  void signal_ready();

  std::shared_ptr<WlrSession> session_;
  wl_output* output_ = nullptr;
  std::string output_name_;
  zwlr_screencopy_frame_v1* frame_ = nullptr;
  // The shared-memory buffer the frames are copied into.
  struct Buffer {
    std::uint32_t format = 0;
    std::int32_t width = 0;
    std::int32_t height = 0;
    std::int32_t stride = 0;
    int fd = -1;
    void* map = nullptr;
    std::size_t size = 0;
    wl_buffer* buffer = nullptr;
  };
  Buffer offered_;  // what the compositor offered for the frame asked for
  bool offered_ok_ = false;
  Buffer buffer_;
  bool y_invert_ = false;
  bool ready_ = false;
  bool first_ = true;
  std::vector<Rect> damage_;
  int failures_ = 0;
  std::string failure_;
  std::vector<std::uint8_t> converted_;
  int ready_fd_ = -1;
};

}  // namespace linux_host::wayland
