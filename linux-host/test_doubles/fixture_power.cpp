#include "linux-host/test_doubles/fixture_power.hpp"

namespace linux_host::power {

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

}  // namespace linux_host::power
