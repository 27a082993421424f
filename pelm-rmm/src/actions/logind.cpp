#include "pelm-rmm/src/actions/logind.hpp"

#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "pelm-base/src/error/os_error.hpp"

namespace pelm_rmm::actions::logind {

namespace {

namespace host = linux_host::logind;
using error::ActionError;

// How long one call may wait for logind's answer.
constexpr std::uint64_t kCallTimeoutUsec = 25'000'000;

std::expected<host::Manager, ActionError> open_manager() {
  auto manager = host::Manager::open();
  if (!manager) {
    // Test builds without a test bus ask nobody.
    if (manager.error().no_test_bus()) return std::unexpected(ActionError::unsupported());
    return std::unexpected(ActionError::platform(
        "system bus: " + pelm_base::error::os_error_text(manager.error().error)));
  }
  manager->set_call_timeout_usec(kCallTimeoutUsec);
  return std::move(*manager);
}

// One failed call: refused (access denied, authorization needed), no logind
// at all, or any other failure, with logind's own error name and text.
ActionError call_failure(std::string_view what, const host::CallError& failure) {
  std::string text = failure.text(what);
  if (failure.refused() || failure.name == "org.freedesktop.login1.BlockedByInhibitorLock") {
    return ActionError::permission_denied(std::move(text));
  }
  if (failure.absent()) return ActionError::unsupported();
  return ActionError::platform(std::move(text));
}

// The worker's own session, else the one seat0 shows.
std::expected<std::string, ActionError> session_to_end(host::Manager& manager) {
  auto own = manager.session_by_pid(::getpid());
  if (own && *own) return **own;
  if (!own && own.error().absent()) {
    return std::unexpected(call_failure("GetSessionByPID", own.error()));
  }
  auto seat = manager.seat0_active_session();
  if (seat && *seat) return **seat;
  return std::unexpected(ActionError::platform("no login session to log out"));
}

}  // namespace

Outcome power(PowerCall call, bool interactive) {
  auto manager = open_manager();
  if (!manager) return std::unexpected(std::move(manager.error()));
  if (auto done = manager->power(call, interactive); !done) {
    return std::unexpected(call_failure(method_name(call), done.error()));
  }
  return {};
}

Outcome log_out() {
  auto manager = open_manager();
  if (!manager) return std::unexpected(std::move(manager.error()));
  auto id = session_to_end(*manager);
  if (!id) return std::unexpected(std::move(id.error()));
  if (auto done = manager->terminate_session(*id); !done) {
    return std::unexpected(call_failure("TerminateSession(" + *id + ")", done.error()));
  }
  return {};
}

}  // namespace pelm_rmm::actions::logind
