// Power assertions with scripted results that record every call.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "linux-host/facilities/logind/power_assertions.hpp"

namespace linux_host::power {

class FixturePower final : public PowerAssertions {
 public:
  struct Script {
    std::int32_t create_result = 0;
    std::int32_t activity_result = 0;
    std::int32_t release_result = 0;
  };
  struct Call {
    std::string op;  // "create", "activity", "release"
    std::string type;
    std::string name;
    std::uint32_t level = 0;
    std::uint32_t id = 0;
    bool operator==(const Call&) const = default;
  };

  FixturePower();
  explicit FixturePower(Script script);
  std::int32_t create_assertion(const std::string& type, std::uint32_t level,
                                const std::string& name, std::uint32_t& id) override;
  std::int32_t declare_user_activity(const std::string& name, std::uint32_t type,
                                     std::uint32_t& id) override;
  std::int32_t release(std::uint32_t id) override;

  std::vector<Call> calls() const;
  // Assertions created and not yet released.
  std::size_t held() const;

 private:
  mutable std::mutex mutex_;
  Script script_;
  std::uint32_t next_id_ = 100;
  std::vector<Call> calls_;
  std::map<std::uint32_t, bool> held_;
};

}  // namespace linux_host::power
