// Guards that keep the agent awake and the display on: App Nap prevention
// for the session agent, and display-sleep prevention with a wake for the
// WebRTC-track capture. Failures are only logged.
#pragma once

#include <cstdint>
#include <memory>

namespace linux_host::power {
class PowerAssertions;
}

namespace pelm_platform::mac::imp {

// Linux has no App Nap: the guard keeps its log lines and nothing else.
class AppNapActivity {
 public:
  AppNapActivity();
  ~AppNapActivity();
  AppNapActivity(const AppNapActivity&) = delete;
  AppNapActivity& operator=(const AppNapActivity&) = delete;
};

class DisplayPower {
 public:
  // Takes the assertion and wakes the display; never fails.
  DisplayPower();
  ~DisplayPower();
  DisplayPower(const DisplayPower&) = delete;
  DisplayPower& operator=(const DisplayPower&) = delete;
  std::uint32_t assertion_id() const { return id_; }

 private:
  std::shared_ptr<linux_host::power::PowerAssertions> power_;
  std::uint32_t id_ = 0;
};

}  // namespace pelm_platform::mac::imp
