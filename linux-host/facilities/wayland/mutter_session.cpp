#include "linux-host/facilities/wayland/mutter_session.hpp"

#include "linux-host/facilities/wayland/mutter_selection.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace linux_host::wayland {

namespace {

constexpr const char* kRdName = "org.gnome.Mutter.RemoteDesktop";
constexpr const char* kRdPath = "/org/gnome/Mutter/RemoteDesktop";
constexpr const char* kRdSession = "org.gnome.Mutter.RemoteDesktop.Session";
constexpr const char* kScName = "org.gnome.Mutter.ScreenCast";
constexpr const char* kScPath = "/org/gnome/Mutter/ScreenCast";
constexpr const char* kScSession = "org.gnome.Mutter.ScreenCast.Session";
constexpr const char* kScStream = "org.gnome.Mutter.ScreenCast.Stream";
constexpr const char* kDcName = "org.gnome.Mutter.DisplayConfig";
constexpr const char* kDcPath = "/org/gnome/Mutter/DisplayConfig";
// The cursor travels as stream metadata, not drawn into the frames.
constexpr std::uint32_t kCursorMetadata = 2;
// How long an input call's answer is waited for (by no caller: its reply is
// only counted).
constexpr std::uint64_t kInputReplyUsec = 5'000'000;

// One session is opened at a time; the live one is looked up without
// waiting for an opening.
std::mutex g_open_mutex;
std::mutex g_live_mutex;
std::weak_ptr<MutterSession> g_live;

std::string bus_error_text(const char* step, int rc, const sd_bus_error* error) {
  std::string text = std::string(step) + " failed";
  if (error != nullptr && error->message != nullptr) {
    text += std::string(": ") + error->message;
  } else if (rc < 0) {
    text += std::string(": ") + std::strerror(-rc);
  }
  return text;
}

struct Message {
  sd_bus_message* m = nullptr;
  ~Message() { sd_bus_message_unref(m); }
};

// One a{sv} entry with a basic or string-array value.
int append_entry_u(sd_bus_message* m, const char* key, std::uint32_t value) {
  int rc = sd_bus_message_open_container(m, 'e', "sv");
  if (rc >= 0) rc = sd_bus_message_append(m, "s", key);
  if (rc >= 0) rc = sd_bus_message_append(m, "v", "u", value);
  if (rc >= 0) rc = sd_bus_message_close_container(m);
  return rc;
}

int append_entry_s(sd_bus_message* m, const char* key, const std::string& value) {
  int rc = sd_bus_message_open_container(m, 'e', "sv");
  if (rc >= 0) rc = sd_bus_message_append(m, "s", key);
  if (rc >= 0) rc = sd_bus_message_append(m, "v", "s", value.c_str());
  if (rc >= 0) rc = sd_bus_message_close_container(m);
  return rc;
}

// The value must be of type "as" itself: mutter ignores a "(as)" silently.
int append_entry_as(sd_bus_message* m, const char* key, const std::vector<std::string>& values) {
  int rc = sd_bus_message_open_container(m, 'e', "sv");
  if (rc >= 0) rc = sd_bus_message_append(m, "s", key);
  if (rc >= 0) rc = sd_bus_message_open_container(m, 'v', "as");
  if (rc >= 0) rc = sd_bus_message_open_container(m, 'a', "s");
  for (const auto& v : values) {
    if (rc >= 0) rc = sd_bus_message_append(m, "s", v.c_str());
  }
  if (rc >= 0) rc = sd_bus_message_close_container(m);
  if (rc >= 0) rc = sd_bus_message_close_container(m);
  if (rc >= 0) rc = sd_bus_message_close_container(m);
  return rc;
}

struct Logical {
  std::string connector;
  std::int32_t x = 0;
  std::int32_t y = 0;
  double scale = 1.0;  // the stream's pixels per logical unit
  bool primary = false;
};

// The layout modes of DisplayConfig: in a logical one a monitor's place and
// size are in logical units (its pixels divided by its scale), in a
// physical one in its pixels.
constexpr std::uint32_t kLayoutLogical = 1;

// The connectors of the logical monitors, with their places, scales and the
// primary one, from DisplayConfig.GetCurrentState.
std::expected<std::vector<Logical>, std::string> logical_monitors(sd_bus* bus) {
  sd_bus_error error = SD_BUS_ERROR_NULL;
  Message reply;
  int rc =
      sd_bus_call_method(bus, kDcName, kDcPath, kDcName, "GetCurrentState", &error, &reply.m, "");
  if (rc < 0) {
    auto text = bus_error_text("DisplayConfig.GetCurrentState", rc, &error);
    sd_bus_error_free(&error);
    return std::unexpected(text);
  }
  sd_bus_message* m = reply.m;
  std::uint32_t serial = 0;
  if (sd_bus_message_read(m, "u", &serial) < 0 ||
      sd_bus_message_skip(m, "a((ssss)a(siiddada{sv})a{sv})") < 0 ||
      sd_bus_message_enter_container(m, 'a', "(iiduba(ssss)a{sv})") < 0) {
    return std::unexpected(std::string("DisplayConfig.GetCurrentState: unexpected answer"));
  }
  std::vector<Logical> out;
  while (sd_bus_message_enter_container(m, 'r', "iiduba(ssss)a{sv}") > 0) {
    std::int32_t x = 0, y = 0;
    double scale = 1;
    std::uint32_t transform = 0;
    int primary = 0;
    if (sd_bus_message_read(m, "iidub", &x, &y, &scale, &transform, &primary) < 0) break;
    if (sd_bus_message_enter_container(m, 'a', "(ssss)") > 0) {
      const char *connector = nullptr, *vendor = nullptr, *product = nullptr, *sn = nullptr;
      while (sd_bus_message_read(m, "(ssss)", &connector, &vendor, &product, &sn) > 0) {
        // A logical monitor that mirrors several shows one picture: its
        // first monitor is recorded.
        if (connector != nullptr && (out.empty() || out.back().x != x || out.back().y != y)) {
          out.push_back({connector, x, y, scale > 0 ? scale : 1.0, primary != 0});
        }
      }
      sd_bus_message_exit_container(m);
    }
    sd_bus_message_skip(m, "a{sv}");
    sd_bus_message_exit_container(m);
  }
  sd_bus_message_exit_container(m);
  if (out.empty()) return std::unexpected(std::string("mutter reports no monitor"));
  // The layout mode, among the properties; a mutter that does not say it
  // is older than logical layouts.
  std::uint32_t mode = 0;
  if (sd_bus_message_enter_container(m, 'a', "{sv}") > 0) {
    while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
      const char* key = nullptr;
      if (sd_bus_message_read(m, "s", &key) < 0) break;
      if (key != nullptr && std::strcmp(key, "layout-mode") == 0 &&
          sd_bus_message_enter_container(m, 'v', "u") > 0) {
        sd_bus_message_read(m, "u", &mode);
        sd_bus_message_exit_container(m);
      } else {
        sd_bus_message_skip(m, "v");
      }
      sd_bus_message_exit_container(m);
    }
    sd_bus_message_exit_container(m);
  }
  if (mode != kLayoutLogical) {
    for (Logical& l : out) l.scale = 1.0;
  }
  return out;
}

}  // namespace

std::expected<std::shared_ptr<MutterSession>, std::string> MutterSession::acquire(Logger log) {
  const Endpoints where = own_endpoints();
  if (where.bus_address.empty()) return std::unexpected(std::string("no session bus"));
  return acquire_on(where.bus_address, std::move(log));
}

std::expected<std::shared_ptr<MutterSession>, std::string> MutterSession::acquire_on(
    const std::string& bus_address, Logger log) {
  std::lock_guard opening(g_open_mutex);
  if (auto s = live()) return s;
  std::shared_ptr<MutterSession> s(new MutterSession(std::move(log)));
  if (auto opened = s->open(bus_address); !opened) return std::unexpected(opened.error());
  std::lock_guard lock(g_live_mutex);
  g_live = s;
  return s;
}

std::shared_ptr<MutterSession> MutterSession::live() {
  std::lock_guard lock(g_live_mutex);
  auto s = g_live.lock();
  return s && !s->lost() ? s : nullptr;
}

MutterSession::MutterSession(Logger log) : log_(std::move(log)) {
  if (!log_) log_ = [](const std::string&) {};
  wake_fd_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

MutterSession::~MutterSession() {
  close();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

std::expected<void, std::string> MutterSession::open(const std::string& bus_address) {
  std::unique_lock lock(mutex_);
  int rc = sd_bus_new(&bus_);
  if (rc < 0) return std::unexpected(bus_error_text("sd_bus_new", rc, nullptr));
  sd_bus_set_address(bus_, bus_address.c_str());
  sd_bus_set_bus_client(bus_, 1);
  sd_bus_set_method_call_timeout(bus_, static_cast<std::uint64_t>(kCallTimeout.count()) * 1000);
  if ((rc = sd_bus_start(bus_)) < 0) {
    return std::unexpected(bus_error_text("connecting to the session bus", rc, nullptr));
  }
  auto add_slot = [&](int r, sd_bus_slot* slot) {
    if (r >= 0) slots_.push_back(slot);
    return r;
  };
  sd_bus_slot* slot = nullptr;
  if (add_slot(sd_bus_match_signal(bus_, &slot, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "NameOwnerChanged", on_name_owner, this),
               slot) < 0) {
    return std::unexpected(std::string("cannot watch the bus's names"));
  }

  auto monitors = logical_monitors(bus_);
  if (!monitors) return std::unexpected(monitors.error());

  sd_bus_error error = SD_BUS_ERROR_NULL;
  auto fail = [&](const char* step, int r) {
    auto text = bus_error_text(step, r, &error);
    sd_bus_error_free(&error);
    return std::unexpected(text);
  };
  {
    Message reply;
    rc = sd_bus_call_method(bus_, kRdName, kRdPath, kRdName, "CreateSession", &error, &reply.m, "");
    const char* path = nullptr;
    if (rc < 0 || sd_bus_message_read(reply.m, "o", &path) < 0) {
      return fail("RemoteDesktop.CreateSession", rc);
    }
    rd_path_ = path;
  }
  std::string session_id;
  {
    char* id = nullptr;
    rc = sd_bus_get_property_string(bus_, kRdName, rd_path_.c_str(), kRdSession, "SessionId",
                                    &error, &id);
    if (rc < 0) return fail("RemoteDesktop.Session.SessionId", rc);
    session_id = id;
    std::free(id);
  }
  for (const auto& [member, handler] :
       {std::pair{"Closed", &MutterSession::on_closed},
        std::pair{"SelectionOwnerChanged", &MutterSession::on_owner_changed},
        std::pair{"SelectionTransfer", &MutterSession::on_transfer}}) {
    if (add_slot(sd_bus_match_signal(bus_, &slot, kRdName, rd_path_.c_str(), kRdSession, member,
                                     handler, this),
                 slot) < 0) {
      return std::unexpected(std::string("cannot watch the remote-desktop session"));
    }
  }
  {
    Message call;
    Message reply;
    rc = sd_bus_message_new_method_call(bus_, &call.m, kScName, kScPath, kScName, "CreateSession");
    if (rc >= 0) rc = sd_bus_message_open_container(call.m, 'a', "{sv}");
    if (rc >= 0) rc = append_entry_s(call.m, "remote-desktop-session-id", session_id);
    if (rc >= 0) rc = sd_bus_message_close_container(call.m);
    if (rc >= 0) rc = sd_bus_call(bus_, call.m, 0, &error, &reply.m);
    const char* path = nullptr;
    if (rc < 0 || sd_bus_message_read(reply.m, "o", &path) < 0) {
      return fail("ScreenCast.CreateSession", rc);
    }
    sc_path_ = path;
  }
  if (add_slot(sd_bus_match_signal(bus_, &slot, kScName, sc_path_.c_str(), kScSession, "Closed",
                                   on_closed, this),
               slot) < 0) {
    return std::unexpected(std::string("cannot watch the screen-cast session"));
  }
  for (const Logical& monitor : *monitors) {
    Message call;
    Message reply;
    rc = sd_bus_message_new_method_call(bus_, &call.m, kScName, sc_path_.c_str(), kScSession,
                                        "RecordMonitor");
    if (rc >= 0) rc = sd_bus_message_append(call.m, "s", monitor.connector.c_str());
    if (rc >= 0) rc = sd_bus_message_open_container(call.m, 'a', "{sv}");
    if (rc >= 0) rc = append_entry_u(call.m, "cursor-mode", kCursorMetadata);
    if (rc >= 0) rc = sd_bus_message_close_container(call.m);
    if (rc >= 0) rc = sd_bus_call(bus_, call.m, 0, &error, &reply.m);
    const char* path = nullptr;
    if (rc < 0 || sd_bus_message_read(reply.m, "o", &path) < 0) {
      return fail("ScreenCast.Session.RecordMonitor", rc);
    }
    MonitorStream stream;
    stream.connector = monitor.connector;
    stream.stream_path = path;
    stream.x = monitor.x;
    stream.y = monitor.y;
    stream.scale = monitor.scale;
    stream.primary = monitor.primary;
    streams_.push_back(stream);
    if (add_slot(sd_bus_match_signal(bus_, &slot, kScName, path, kScStream, "PipeWireStreamAdded",
                                     on_stream_added, this),
                 slot) < 0) {
      return std::unexpected(std::string("cannot watch the screen-cast stream"));
    }
  }
  rc =
      sd_bus_call_method(bus_, kRdName, rd_path_.c_str(), kRdSession, "Start", &error, nullptr, "");
  if (rc < 0) return fail("RemoteDesktop.Session.Start", rc);

  // Each stream's node comes in a signal soon after the start.
  const auto deadline = std::chrono::steady_clock::now() + kCallTimeout;
  auto all_nodes = [&] {
    for (const auto& s : streams_) {
      if (s.node_id == 0) return false;
    }
    return true;
  };
  while (!all_nodes() && !lost_) {
    while ((rc = sd_bus_process(bus_, nullptr)) > 0) {
    }
    if (rc < 0) return std::unexpected(bus_error_text("the session bus", rc, nullptr));
    if (all_nodes() || lost_) break;
    const auto left = std::chrono::duration_cast<std::chrono::microseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return std::unexpected(std::string("mutter announced no PipeWire stream in time"));
    }
    sd_bus_wait(bus_, static_cast<std::uint64_t>(left.count()));
  }
  if (lost_) return std::unexpected(lost_reason_);
  for (auto& s : streams_) {
    Message reply;
    rc = sd_bus_get_property(bus_, kScName, s.stream_path.c_str(), kScStream, "Parameters", &error,
                             &reply.m, "a{sv}");
    sd_bus_error_free(&error);
    if (rc < 0) continue;
    // The reply stands inside its variant already.
    if (sd_bus_message_enter_container(reply.m, 'a', "{sv}") < 0) continue;
    while (sd_bus_message_enter_container(reply.m, 'e', "sv") > 0) {
      const char* key = nullptr;
      sd_bus_message_read(reply.m, "s", &key);
      const std::string k = key != nullptr ? key : "";
      std::int32_t a = 0, b = 0;
      if ((k == "position" || k == "size") &&
          sd_bus_message_enter_container(reply.m, 'v', "(ii)") > 0) {
        sd_bus_message_read(reply.m, "(ii)", &a, &b);
        sd_bus_message_exit_container(reply.m);
        if (k == "position") {
          s.x = a;
          s.y = b;
        } else {
          s.width = a;
          s.height = b;
        }
      } else {
        sd_bus_message_skip(reply.m, "v");
      }
      sd_bus_message_exit_container(reply.m);
    }
  }
  log_("mutter remote-desktop session started: " + rd_path_ + " with " +
       std::to_string(streams_.size()) + " monitor stream(s)");
  lock.unlock();
  thread_ = std::thread([this] { run_loop(); });
  return {};
}

void MutterSession::run_loop() {
  pthread_setname_np(pthread_self(), "pelm-mutter");
  while (true) {
    pollfd fds[2] = {{-1, 0, 0}, {wake_fd_, POLLIN, 0}};
    int timeout_ms = 1000;
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
      if (!lost_) {
        int rc = 0;
        while ((rc = sd_bus_process(bus_, nullptr)) > 0) {
        }
        if (rc < 0) mark_lost("the session bus connection broke");
      }
      if (!lost_) {
        fds[0].fd = sd_bus_get_fd(bus_);
        const int events = sd_bus_get_events(bus_);
        fds[0].events = static_cast<short>(events > 0 ? events : POLLIN);
        std::uint64_t usec = 0;
        if (sd_bus_get_timeout(bus_, &usec) >= 0 && usec != UINT64_MAX) {
          timespec now{};
          clock_gettime(CLOCK_MONOTONIC, &now);
          const std::uint64_t now_usec =
              static_cast<std::uint64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
          timeout_ms =
              usec <= now_usec
                  ? 0
                  : static_cast<int>(std::min<std::uint64_t>((usec - now_usec + 999) / 1000, 1000));
        }
      }
    }
    ::poll(fds, 2, timeout_ms);
    if ((fds[1].revents & POLLIN) != 0) {
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t n = ::read(wake_fd_, &count, sizeof count);
    }
  }
}

void MutterSession::wake() {
  if (wake_fd_ < 0) return;
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void MutterSession::mark_lost(const std::string& why) {
  if (lost_.exchange(true)) return;
  lost_reason_ = why;
  log_("mutter remote-desktop session lost: " + why);
  changed_.notify_all();
}

std::string MutterSession::lost_reason() const {
  std::lock_guard lock(mutex_);
  return lost_reason_;
}

std::vector<MonitorStream> MutterSession::streams() const {
  std::lock_guard lock(mutex_);
  return streams_;
}

void MutterSession::close() {
  PasteWriters writers;
  {
    std::lock_guard lock(mutex_);
    if (bus_ == nullptr) return;
    if (!stopping_ && !lost_ && !rd_path_.empty()) {
      // The session ends with the connection too; Stop says so first.
      sd_bus_call_method_async(bus_, nullptr, kRdName, rd_path_.c_str(), kRdSession, "Stop",
                               nullptr, nullptr, "");
    }
    stopping_ = true;
    writers = std::move(writers_);
  }
  wake();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  writers.join_all();
  std::lock_guard lock(mutex_);
  for (sd_bus_slot* s : slots_) sd_bus_slot_unref(s);
  slots_.clear();
  sd_bus_flush_close_unref(bus_);
  bus_ = nullptr;
  if (!lost_.exchange(true)) lost_reason_ = "closed";
  changed_.notify_all();
}

int MutterSession::on_closed(sd_bus_message*, void* self, sd_bus_error*) {
  static_cast<MutterSession*>(self)->mark_lost("mutter closed the session");
  return 0;
}

int MutterSession::on_name_owner(sd_bus_message* m, void* self, sd_bus_error*) {
  const char *name = nullptr, *old_owner = nullptr, *new_owner = nullptr;
  if (sd_bus_message_read(m, "sss", &name, &old_owner, &new_owner) < 0) return 0;
  if (name == nullptr || (std::strcmp(name, kRdName) != 0 && std::strcmp(name, kScName) != 0)) {
    return 0;
  }
  if (new_owner == nullptr || *new_owner == '\0') {
    static_cast<MutterSession*>(self)->mark_lost("mutter left the session bus");
  }
  return 0;
}

int MutterSession::on_stream_added(sd_bus_message* m, void* self, sd_bus_error*) {
  auto* s = static_cast<MutterSession*>(self);
  std::uint32_t node = 0;
  if (sd_bus_message_read(m, "u", &node) < 0) return 0;
  const char* path = sd_bus_message_get_path(m);
  for (auto& stream : s->streams_) {
    if (path != nullptr && stream.stream_path == path) stream.node_id = node;
  }
  s->changed_.notify_all();
  return 0;
}

int MutterSession::on_owner_changed(sd_bus_message* m, void* self, sd_bus_error*) {
  auto* s = static_cast<MutterSession*>(self);
  s->owner_ = read_selection_owner(m);
  if (!s->owner_->ours) ++s->selection_changes_;
  s->changed_.notify_all();
  return 0;
}

int MutterSession::on_transfer(sd_bus_message* m, void* self, sd_bus_error*) {
  const char* mime = nullptr;
  std::uint32_t serial = 0;
  if (sd_bus_message_read(m, "su", &mime, &serial) < 0) return 0;
  static_cast<MutterSession*>(self)->on_selection_transfer(mime != nullptr ? mime : "", serial);
  return 0;
}

int MutterSession::on_reply(sd_bus_message* m, void* self, sd_bus_error*) {
  auto* s = static_cast<MutterSession*>(self);
  // A reply that did not come in time says nothing against the call: a
  // busy compositor still takes it. Only its refusals count.
  if (sd_bus_message_is_method_error(m, SD_BUS_ERROR_NO_REPLY) ||
      sd_bus_message_is_method_error(m, SD_BUS_ERROR_TIMEOUT)) {
    if (++s->late_replies_ <= 3) s->log_("mutter was slow to answer an input call");
    return 0;
  }
  if (sd_bus_message_is_method_error(m, nullptr)) {
    const std::uint64_t n = ++s->failed_calls_;
    if (n <= 3 || n % 100 == 0) {
      const sd_bus_error* e = sd_bus_message_get_error(m);
      s->log_("mutter refused an input call (" + std::to_string(n) +
              " so far): " + (e != nullptr && e->message != nullptr ? e->message : "no answer"));
    }
  }
  return 0;
}

bool MutterSession::send(const char* member, const std::function<int(sd_bus_message*)>& append) {
  {
    std::lock_guard lock(mutex_);
    if (lost_ || bus_ == nullptr || stopping_) return false;
    Message call;
    int rc = sd_bus_message_new_method_call(bus_, &call.m, kRdName, rd_path_.c_str(), kRdSession,
                                            member);
    if (rc >= 0) rc = append(call.m);
    if (rc >= 0) rc = sd_bus_call_async(bus_, nullptr, call.m, on_reply, this, kInputReplyUsec);
    if (rc < 0) return false;
  }
  wake();
  return true;
}

bool MutterSession::pointer_motion(const MonitorStream& stream, double x, double y) {
  return send("NotifyPointerMotionAbsolute", [&](sd_bus_message* m) {
    return sd_bus_message_append(m, "sdd", stream.stream_path.c_str(), x, y);
  });
}

bool MutterSession::pointer_motion(double x, double y) {
  const auto list = streams();
  // The monitor under the point, else the first.
  const MonitorStream* s = list.empty() ? nullptr : &list.front();
  for (const auto& m : list) {
    if (x >= m.x && y >= m.y && x < m.x + m.width && y < m.y + m.height) {
      s = &m;
      break;
    }
  }
  if (s == nullptr) return false;
  // The point on the monitor, in logical units; a point off every monitor
  // is kept to the edge (of a monitor whose size is known).
  double lx = std::max(x - s->x, 0.0);
  double ly = std::max(y - s->y, 0.0);
  if (s->width > 0) lx = std::min(lx, s->width - 1.0);
  if (s->height > 0) ly = std::min(ly, s->height - 1.0);
  // mutter takes the stream's own pixels, which it divides by the scale.
  return pointer_motion(*s, lx * s->scale, ly * s->scale);
}

bool MutterSession::pointer_button(std::int32_t evdev_button, bool pressed) {
  return send("NotifyPointerButton", [&](sd_bus_message* m) {
    return sd_bus_message_append(m, "ib", evdev_button, pressed ? 1 : 0);
  });
}

bool MutterSession::pointer_axis_discrete(std::uint32_t axis, std::int32_t steps) {
  return send("NotifyPointerAxisDiscrete",
              [&](sd_bus_message* m) { return sd_bus_message_append(m, "ui", axis, steps); });
}

bool MutterSession::keyboard_key(std::uint32_t evdev_key, bool pressed) {
  return send("NotifyKeyboardKeycode", [&](sd_bus_message* m) {
    return sd_bus_message_append(m, "ub", evdev_key, pressed ? 1 : 0);
  });
}

bool MutterSession::enable_clipboard() {
  std::lock_guard lock(mutex_);
  if (lost_ || bus_ == nullptr) return false;
  if (clipboard_enabled_) return true;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  Message call;
  int rc = sd_bus_message_new_method_call(bus_, &call.m, kRdName, rd_path_.c_str(), kRdSession,
                                          "EnableClipboard");
  if (rc >= 0) rc = sd_bus_message_append(call.m, "a{sv}", 0);
  if (rc >= 0) rc = sd_bus_call(bus_, call.m, 0, &error, nullptr);
  if (rc < 0) {
    log_(bus_error_text("RemoteDesktop.Session.EnableClipboard", rc, &error));
    sd_bus_error_free(&error);
    return false;
  }
  clipboard_enabled_ = true;
  return true;
}

std::uint64_t MutterSession::selection_changes() const {
  std::lock_guard lock(mutex_);
  return selection_changes_;
}

std::optional<SelectionOwner> MutterSession::selection_owner() const {
  std::lock_guard lock(mutex_);
  return owner_;
}

int MutterSession::selection_read(const std::string& mime_type) {
  std::lock_guard lock(mutex_);
  if (lost_ || bus_ == nullptr || !clipboard_enabled_) return -1;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  Message reply;
  const int rc = sd_bus_call_method(bus_, kRdName, rd_path_.c_str(), kRdSession, "SelectionRead",
                                    &error, &reply.m, "s", mime_type.c_str());
  if (rc < 0) {
    log_(bus_error_text("RemoteDesktop.Session.SelectionRead", rc, &error));
    sd_bus_error_free(&error);
    return -1;
  }
  int fd = -1;
  if (sd_bus_message_read(reply.m, "h", &fd) < 0 || fd < 0) return -1;
  wake();  // what the call queued is the loop's to dispatch
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
}

bool MutterSession::set_selection(const std::vector<std::string>& mime_types, Provider provide) {
  std::lock_guard lock(mutex_);
  if (lost_ || bus_ == nullptr || !clipboard_enabled_) return false;
  provider_ = std::move(provide);
  sd_bus_error error = SD_BUS_ERROR_NULL;
  Message call;
  int rc = sd_bus_message_new_method_call(bus_, &call.m, kRdName, rd_path_.c_str(), kRdSession,
                                          "SetSelection");
  if (rc >= 0) rc = sd_bus_message_open_container(call.m, 'a', "{sv}");
  if (rc >= 0) rc = append_entry_as(call.m, "mime-types", mime_types);
  if (rc >= 0) rc = sd_bus_message_close_container(call.m);
  if (rc >= 0) rc = sd_bus_call(bus_, call.m, 0, &error, nullptr);
  if (rc < 0) {
    log_(bus_error_text("RemoteDesktop.Session.SetSelection", rc, &error));
    sd_bus_error_free(&error);
    return false;
  }
  wake();
  return true;
}

// On the session's thread, with the lock held (inside sd_bus_process).
void MutterSession::on_selection_transfer(const std::string& mime_type, std::uint32_t serial) {
  std::optional<std::string> data;
  if (provider_) data = provider_(mime_type);
  auto done = [this, serial](bool ok) {
    sd_bus_call_method_async(bus_, nullptr, kRdName, rd_path_.c_str(), kRdSession,
                             "SelectionWriteDone", nullptr, nullptr, "ub", serial, ok ? 1 : 0);
  };
  if (!data) {
    done(false);
    return;
  }
  sd_bus_error error = SD_BUS_ERROR_NULL;
  Message reply;
  const int rc = sd_bus_call_method(bus_, kRdName, rd_path_.c_str(), kRdSession, "SelectionWrite",
                                    &error, &reply.m, "u", serial);
  int fd = -1;
  if (rc < 0 || sd_bus_message_read(reply.m, "h", &fd) < 0 || fd < 0) {
    log_(bus_error_text("RemoteDesktop.Session.SelectionWrite", rc, &error));
    sd_bus_error_free(&error);
    done(false);
    return;
  }
  const int owned = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (owned < 0) {
    done(false);
    return;
  }
  // The other application reads at its own pace: the bytes go out on a
  // thread of their own, so that the session's thread is never held by it.
  writers_.start(owned, std::move(*data), [this, serial](bool ok) {
    {
      std::lock_guard lock(mutex_);
      if (bus_ != nullptr && !lost_) {
        sd_bus_call_method_async(bus_, nullptr, kRdName, rd_path_.c_str(), kRdSession,
                                 "SelectionWriteDone", nullptr, nullptr, "ub", serial, ok ? 1 : 0);
      }
    }
    wake();
  });
}

}  // namespace linux_host::wayland
