#include "linux-host/facilities/logind/power_assertions.hpp"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include "linux-host/facilities/x11/x11_connection.hpp"

namespace linux_host::power {

namespace {

// Asks logind for an idle inhibitor; the returned descriptor holds it until
// closed. -1 when logind cannot be reached or refuses.
int logind_inhibit_idle(const std::string& why) {
  sd_bus* bus = nullptr;
  if (sd_bus_open_system(&bus) < 0) return -1;
  sd_bus_error error = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  int fd = -1;
  const int r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                                   "org.freedesktop.login1.Manager", "Inhibit", &error, &reply,
                                   "ssss", "idle", "ZedeVIV", why.c_str(), "block");
  if (r >= 0) {
    int borrowed = -1;
    if (sd_bus_message_read(reply, "h", &borrowed) >= 0 && borrowed >= 0) {
      fd = ::fcntl(borrowed, F_DUPFD_CLOEXEC, 3);
    }
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&error);
  sd_bus_flush_close_unref(bus);
  return fd;
}

// Wakes the display of the X server on DISPLAY, as user activity would.
bool reset_screen_saver() {
  x11::Connection connection{std::string()};
  Display* dpy = connection.get();
  if (dpy == nullptr) return false;
  XResetScreenSaver(dpy);
  XForceScreenSaver(dpy, ScreenSaverReset);
  XSync(dpy, False);
  return true;
}

}  // namespace

LogindPower::LogindPower() = default;

LogindPower::~LogindPower() {
  for (auto& [id, fd] : held_) {
    if (fd >= 0) ::close(fd);
  }
}

std::int32_t LogindPower::create_assertion(const std::string&, std::uint32_t level,
                                           const std::string& name, std::uint32_t& id) {
  if (level == 0) return kReturnError;
  const int fd = logind_inhibit_idle(name);
  if (fd < 0) return kReturnError;
  std::lock_guard lock(mutex_);
  id = next_id_++;
  held_[id] = fd;
  return 0;
}

std::int32_t LogindPower::declare_user_activity(const std::string&, std::uint32_t,
                                                std::uint32_t& id) {
  if (!reset_screen_saver()) return kReturnError;
  std::lock_guard lock(mutex_);
  id = next_id_++;
  held_[id] = -1;
  return 0;
}

std::int32_t LogindPower::release(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  const auto it = held_.find(id);
  if (it == held_.end()) return kReturnError;
  if (it->second >= 0) ::close(it->second);
  held_.erase(it);
  return 0;
}

FixturePower::FixturePower() = default;
FixturePower::FixturePower(Script script) : script_(script) {}

std::int32_t FixturePower::create_assertion(const std::string& type, std::uint32_t level,
                                            const std::string& name, std::uint32_t& id) {
  std::lock_guard lock(mutex_);
  Call call{"create", type, name, level, 0};
  if (script_.create_result == 0) {
    id = next_id_++;
    held_[id] = true;
    call.id = id;
  }
  calls_.push_back(call);
  return script_.create_result;
}

std::int32_t FixturePower::declare_user_activity(const std::string& name, std::uint32_t type,
                                                 std::uint32_t& id) {
  std::lock_guard lock(mutex_);
  Call call{"activity", std::to_string(type), name, 0, 0};
  if (script_.activity_result == 0) {
    id = next_id_++;
    held_[id] = true;
    call.id = id;
  }
  calls_.push_back(call);
  return script_.activity_result;
}

std::int32_t FixturePower::release(std::uint32_t id) {
  std::lock_guard lock(mutex_);
  calls_.push_back(Call{"release", {}, {}, 0, id});
  held_.erase(id);
  return script_.release_result;
}

std::vector<FixturePower::Call> FixturePower::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

std::size_t FixturePower::held() const {
  std::lock_guard lock(mutex_);
  return held_.size();
}

namespace {

std::mutex g_mutex;
std::shared_ptr<PowerAssertions> g_power;

}  // namespace

std::shared_ptr<PowerAssertions> system() {
  std::lock_guard lock(g_mutex);
  if (!g_power) g_power = std::make_shared<LogindPower>();
  return g_power;
}

#ifdef PELM_TEST_HOOKS
void set_system_for_tests(std::shared_ptr<PowerAssertions> power) {
  std::lock_guard lock(g_mutex);
  g_power = std::move(power);
}
#endif

}  // namespace linux_host::power
