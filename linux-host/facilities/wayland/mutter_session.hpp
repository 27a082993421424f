// A remote-control session of GNOME's compositor: mutter's remote-desktop
// session with its linked screen-cast session, one recorded monitor per
// logical monitor (org.gnome.Mutter.DisplayConfig), the cursor as stream
// metadata, keyboard and pointer input, and the clipboard.
//
// The session lives on a bus connection of its own, made as this process's
// user on the session's bus, and ends with that connection: the object keeps
// it open, with a thread ("pelm-mutter") that dispatches its signals, until
// it is dropped. One session serves a process at a time: the capture run
// holds it (acquire), input and the clipboard use the one that is live
// (live). The session is lost when mutter closes it, its owner leaves the
// bus or the bus connection breaks; `lost()` says so, and every call then
// fails at once.
//
// No call waits unbounded: input is sent without waiting for mutter (a
// failure answered later is counted and logged), and the calls that need an
// answer (setting up, reading the clipboard) wait at most kCallTimeout.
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
#include <thread>
#include <vector>

#include <systemd/sd-bus.h>

#include "linux-host/facilities/wayland/backend_probe.hpp"
#include "linux-host/facilities/wayland/compositor_clipboard.hpp"
#include "pelm-base/src/expected.hpp"

namespace linux_host::wayland {

inline constexpr std::chrono::milliseconds kCallTimeout{3000};

// One recorded monitor: its PipeWire node, where it lies in the
// compositor's (logical) coordinates, whether it is the primary monitor,
// and how many of the stream's pixels make one logical unit: its scale in
// a logical layout (GNOME's with fractional scaling), 1 in a physical one,
// where the layout's units are the monitors' pixels.
struct MonitorStream {
  std::string connector;    // "Meta-0", "HDMI-1", ...
  std::string stream_path;  // the screen-cast stream's object
  std::uint32_t node_id = 0;
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::int32_t width = 0;  // 0 until mutter says
  std::int32_t height = 0;
  double scale = 1.0;
  bool primary = false;
};

class MutterSession : public ClipboardBackend, public std::enable_shared_from_this<MutterSession> {
 public:
  using Logger = std::function<void(const std::string&)>;

  // The live session of this process, or a new one on the session bus of
  // this process's environment (own_endpoints). The error says what failed.
  static std::expected<std::shared_ptr<MutterSession>, std::string> acquire(Logger log = {});
  // The same on a given bus address.
  static std::expected<std::shared_ptr<MutterSession>, std::string> acquire_on(
      const std::string& bus_address, Logger log = {});
  // The live session, if one is held.
  static std::shared_ptr<MutterSession> live();

  ~MutterSession() override;
  MutterSession(const MutterSession&) = delete;
  MutterSession& operator=(const MutterSession&) = delete;

  // The recorded monitors, in mutter's order of logical monitors.
  std::vector<MonitorStream> streams() const;
  bool lost() const { return lost_.load(); }
  std::string lost_reason() const;
  // Ends the session now (Stop), as dropping the last holder does.
  void close();

  // ---- input (each false at once when the session is lost) -----------
  // Absolute motion in the stream's own pixels (mutter divides them by the
  // monitor's scale in a logical layout).
  bool pointer_motion(const MonitorStream& stream, double x, double y);
  // Absolute motion to a point of the global logical space: in the stream
  // pixels of the recorded monitor under it (else the first), kept to the
  // edge of a monitor whose size is known.
  bool pointer_motion(double x, double y);
  // evdev button codes (BTN_LEFT = 0x110, ...).
  bool pointer_button(std::int32_t evdev_button, bool pressed);
  // Discrete wheel steps: axis 0 vertical, 1 horizontal; positive steps go
  // down (or right).
  bool pointer_axis_discrete(std::uint32_t axis, std::int32_t steps);
  // evdev key codes (KEY_A = 30, ...).
  bool keyboard_key(std::uint32_t evdev_key, bool pressed);
  // Calls that mutter refused since the start (a late answer is no refusal).
  std::uint64_t failed_calls() const { return failed_calls_.load(); }

  // ---- clipboard -------------------------------------------------------
  // Enables the clipboard once; the owner then follows SelectionOwnerChanged.
  bool enable_clipboard() override;
  // Counts the owner changes mutter reports that another application made
  // (0 until the first); our own SetSelection is not counted.
  std::uint64_t selection_changes() const override;
  std::optional<SelectionOwner> selection_owner() const override;
  int selection_read(const std::string& mime_type) override;
  bool set_selection(const std::vector<std::string>& mime_types, Provider provide) override;

  // For tests and logs: the D-Bus paths.
  const std::string& remote_desktop_path() const { return rd_path_; }

 private:
  struct Private;
  explicit MutterSession(Logger log);
  std::expected<void, std::string> open(const std::string& bus_address);
  void run_loop();
  void wake();
  void mark_lost(const std::string& why);
  // Queues a call without waiting for its answer (input).
  bool send(const char* member, const std::function<int(sd_bus_message*)>& append);
  void on_selection_transfer(const std::string& mime_type, std::uint32_t serial);

  static int on_closed(sd_bus_message* m, void* self, sd_bus_error* error);
  static int on_name_owner(sd_bus_message* m, void* self, sd_bus_error* error);
  static int on_stream_added(sd_bus_message* m, void* self, sd_bus_error* error);
  static int on_owner_changed(sd_bus_message* m, void* self, sd_bus_error* error);
  static int on_transfer(sd_bus_message* m, void* self, sd_bus_error* error);
  static int on_reply(sd_bus_message* m, void* self, sd_bus_error* error);

  Logger log_;
  mutable std::mutex mutex_;  // the bus and every field below it
  std::condition_variable changed_;
  sd_bus* bus_ = nullptr;
  std::vector<sd_bus_slot*> slots_;
  std::string rd_path_;
  std::string sc_path_;
  std::vector<MonitorStream> streams_;
  bool clipboard_enabled_ = false;
  std::uint64_t selection_changes_ = 0;
  std::optional<SelectionOwner> owner_;
  Provider provider_;
  std::string lost_reason_;
  bool stopping_ = false;
  // The pastes being written; the rest are joined when the session closes.
  PasteWriters writers_;

  std::atomic<bool> lost_{false};
  std::atomic<std::uint64_t> failed_calls_{0};
  std::atomic<std::uint64_t> late_replies_{0};
  int wake_fd_ = -1;
  std::thread thread_;
};

}  // namespace linux_host::wayland
