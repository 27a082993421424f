#include "pelm-platform/src/mac/power.hpp"

#include "linux-host/facilities/logind/power_assertions.hpp"
#include "linux-host/session/chooser.hpp"
#include "pelm-base/src/log/log.hpp"

namespace pelm_platform::mac::imp {

namespace {

constexpr std::string_view kTarget = "pelm_platform::mac";

}  // namespace

AppNapActivity::AppNapActivity() {
  PELM_INFO(kTarget, "macOS App Nap prevention activity acquired");
}

AppNapActivity::~AppNapActivity() {
  PELM_INFO(kTarget, "macOS App Nap prevention activity released");
}

DisplayPower::DisplayPower() : power_(linux_host::power::system()) {
  std::uint32_t id = 0;
  const std::int32_t rc = power_->create_assertion("PreventUserIdleDisplaySleep", 255,
                                                   "ZedeVIV remote-control screen capture", id);
  if (rc != 0) {
    PELM_INFO(kTarget, "macOS display sleep assertion failed", {"error", rc});
  } else {
    id_ = id;
    PELM_INFO(kTarget, "macOS display sleep assertion acquired");
  }
  std::uint32_t wake = 0;
  const std::int32_t wake_rc =
      power_->declare_user_activity("ZedeVIV remote-control connection", 1, wake);
  if (wake_rc != 0) {
    PELM_INFO(kTarget, "macOS display wake request failed", {"error", wake_rc});
  } else if (const std::int32_t r = power_->release(wake); r != 0) {
    PELM_INFO(kTarget, "macOS display wake assertion release failed", {"error", r});
  }
}

DisplayPower::~DisplayPower() {
  if (id_ == 0) return;
  if (const std::int32_t r = power_->release(id_); r != 0) {
    PELM_INFO(kTarget, "macOS display sleep assertion release failed", {"error", r});
  }
}

}  // namespace pelm_platform::mac::imp
