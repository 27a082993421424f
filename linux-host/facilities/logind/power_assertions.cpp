#include "linux-host/facilities/logind/power_assertions.hpp"

#include <unistd.h>

#include "linux-host/facilities/logind/manager.hpp"

namespace linux_host::power {

namespace {

// Asks logind for an idle inhibitor; the returned descriptor holds it until
// closed. -1 when logind cannot be reached or refuses.
int logind_inhibit_idle(const std::string& why) {
  auto manager = logind::Manager::open();
  if (!manager) return -1;
  return manager->inhibit_idle("ZedeVIV", why).value_or(-1);
}

}  // namespace

LogindPower::LogindPower(WakeDisplay wake) : wake_(std::move(wake)) {}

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
  if (!wake_ || !wake_()) return kReturnError;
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

}  // namespace linux_host::power
