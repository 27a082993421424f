// Stand-in for the platform's power assertions: "keep the display awake"
// assertions held by id, and a declared user activity that wakes the display.
//
// Results are the platform's: 0 success, anything else a failure number
// (kReturnError when the service cannot be reached).
//
// Implementations: LogindPower (an idle inhibitor of systemd-logind, asked
// through the logind client of manager.hpp and held as its file descriptor;
// the wake is the desktop's, which the session's chooser gives it: the X
// server's screen saver reset) and, in the tests' build, FixturePower
// (scripted results, linux-host/test_doubles/fixture_power.hpp).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace linux_host::power {

// The platform's general error (0xe00002bc as a signed 32-bit number).
inline constexpr std::int32_t kReturnError = static_cast<std::int32_t>(0xe00002bcu);

class PowerAssertions {
 public:
  virtual ~PowerAssertions() = default;
  // An assertion of `type` ("PreventUserIdleDisplaySleep") at `level`
  // (255 = on) named `name`; sets `id` on success.
  virtual std::int32_t create_assertion(const std::string& type, std::uint32_t level,
                                        const std::string& name, std::uint32_t& id) = 0;
  // Declares user activity of `type` (1 = local), which wakes the display;
  // sets `id` to an assertion the caller releases.
  virtual std::int32_t declare_user_activity(const std::string& name, std::uint32_t type,
                                             std::uint32_t& id) = 0;
  virtual std::int32_t release(std::uint32_t id) = 0;
};

class LogindPower final : public PowerAssertions {
 public:
  // Wakes the desktop's display as user activity would; false when it cannot.
  using WakeDisplay = std::function<bool()>;
  // Without `wake` a declared user activity fails (kReturnError).
  explicit LogindPower(WakeDisplay wake = {});
  ~LogindPower() override;
  std::int32_t create_assertion(const std::string& type, std::uint32_t level,
                                const std::string& name, std::uint32_t& id) override;
  std::int32_t declare_user_activity(const std::string& name, std::uint32_t type,
                                     std::uint32_t& id) override;
  std::int32_t release(std::uint32_t id) override;

 private:
  WakeDisplay wake_;
  std::mutex mutex_;
  std::uint32_t next_id_ = 1;
  std::map<std::uint32_t, int> held_;  // id -> inhibitor descriptor (-1: nothing to close)
};

}  // namespace linux_host::power
