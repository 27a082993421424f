// KDE Plasma's compositor, KWin, as our layers use it: one client
// connection to its socket with the globals that remote control needs:
// - the outputs (wl_output with xdg-output: xdg_output.hpp), which are the
//   displays, with their places in the global (logical) space;
// - fake input (org_kde_kwin_fake_input, version 4): absolute motion in
//   that space, buttons and keys as evdev codes, the wheel; KWin takes them
//   as a device of its own, so its seat follows the modifiers our keys
//   hold, and text is typed through the seat's keymap;
// - screen casts (zkde_screencast_unstable_v1): a PipeWire stream of one
//   output, with the cursor in the stream's metadata (KwinStream).
// KWin offers the last two only to an executable that a desktop entry
// grants them (desktop_grant.hpp); without them the session does not open.
// The clipboard is KWin's data control, which the wlroots session serves
// as on any compositor that has it.
//
// The session has no thread of its own: fake input has no events, and the
// few that come (a stream's node, an output's change, the connection's
// end) are read by each call before it acts, without waiting. Every field is
// guarded by the session's one mutex (ClientSession's). The session is lost
// when the connection breaks or KWin reports a protocol error; every call
// then fails at once, and shared() makes a new one on a later call.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "linux-host/facilities/wayland/client_session.hpp"
#include "pelm-base/src/expected.hpp"

struct org_kde_kwin_fake_input;
struct zkde_screencast_unstable_v1;
struct zkde_screencast_stream_unstable_v1;

namespace linux_host::kwin {

using wayland::kSetupTimeout;

class KwinStream;

class KwinSession final : public wayland::ClientSession,
                          public std::enable_shared_from_this<KwinSession> {
 public:
  // A new session on the socket of this process's environment, or on a
  // given socket. The error says what failed (KWin's grant missing among
  // the rest).
  static std::expected<std::shared_ptr<KwinSession>, std::string> open(Logger log = {});
  static std::expected<std::shared_ptr<KwinSession>, std::string> open_on(
      const std::string& socket_path, Logger log = {});

  ~KwinSession();
  KwinSession(const KwinSession&) = delete;
  KwinSession& operator=(const KwinSession&) = delete;

  // The outputs, in the order KWin announced them.
  std::vector<wayland::LogicalOutput> outputs();
  bool lost();
  // Ends the session now, as dropping the last holder does.
  void close();

  // ---- input (each false at once when the session is lost) -----------
  // Absolute motion to a point of the global space.
  bool pointer_motion(double x, double y);
  // evdev button codes (BTN_LEFT = 0x110, ...).
  bool pointer_button(std::uint32_t evdev_button, bool pressed);
  // Wheel steps: axis 0 vertical, 1 horizontal; positive steps go down (or
  // right).
  bool pointer_axis_discrete(std::uint32_t axis, std::int32_t steps);
  // evdev key codes (KEY_A = 30, ...).
  bool keyboard_key(std::uint32_t evdev_key, bool pressed);

  // ---- screen casts ----------------------------------------------------
  // A stream of output `index` (in outputs() order) once KWin has made its
  // PipeWire node; the error is KWin's when it refused.
  std::expected<std::unique_ptr<KwinStream>, std::string> stream_output(
      std::size_t index, std::chrono::milliseconds timeout = kSetupTimeout);

  // The process's session, shared by its layers: the one made before while
  // KWin keeps it, else a new one on the socket of this process's
  // environment (at most one try a second while it cannot be had); null
  // when there is none.
  static std::shared_ptr<KwinSession> shared();

 private:
  friend class KwinStream;
  friend class wayland::ClientSession;
  explicit KwinSession(Logger log);
  std::expected<void, std::string> start(const std::string& socket_path);
  // Reads what KWin sent, without waiting. False when the session is lost.
  bool pump_locked() PELM_REQUIRES(mutex_);
  bool usable_locked() PELM_REQUIRES(mutex_);

  org_kde_kwin_fake_input* fake_input_ PELM_GUARDED_BY(mutex_) = nullptr;
  zkde_screencast_unstable_v1* screencast_ PELM_GUARDED_BY(mutex_) = nullptr;
};

// One output's screen cast: a PipeWire node of the session's PipeWire
// daemon, read by any consumer there (the capture's PipeWire source). The
// stream ends with the value, or when KWin closes it.
class KwinStream {
 public:
  ~KwinStream();
  KwinStream(const KwinStream&) = delete;
  KwinStream& operator=(const KwinStream&) = delete;

  std::uint32_t node() const { return node_; }
  const std::string& output_name() const { return output_name_; }
  // KWin closed the stream, or the session is lost.
  bool closed();

  static void on_closed(void* data, zkde_screencast_stream_unstable_v1*);
  static void on_created(void* data, zkde_screencast_stream_unstable_v1*, std::uint32_t node);
  static void on_failed(void* data, zkde_screencast_stream_unstable_v1*, const char* error);

 private:
  friend class KwinSession;
  KwinStream(std::shared_ptr<KwinSession> session, std::string output_name);

  std::shared_ptr<KwinSession> session_;
  zkde_screencast_stream_unstable_v1* proxy_ = nullptr;
  std::string output_name_;
  std::uint32_t node_ = 0;
  bool created_ = false;
  bool closed_ = false;
  std::string failure_;
};

}  // namespace linux_host::kwin
