#include "linux-host/session_lock/session_lock.hpp"

#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>

#include <cstdlib>
#include <string_view>

#include "pelm-base/src/error/os_error.hpp"

namespace linux_host::session_lock {

std::expected<void, LockError> lock_own_session() {
  char* sid_raw = nullptr;
  if (const int r = sd_pid_get_session(0, &sid_raw); r < 0) {
    return std::unexpected(LockError{LockError::Kind::NoSession,
                                     "sd_pid_get_session: " + pelm_base::error::os_error_text(-r)});
  }
  const std::string sid(sid_raw);
  std::free(sid_raw);

  sd_bus* bus = nullptr;
  if (const int r = sd_bus_open_system(&bus); r < 0) {
    return std::unexpected(LockError{LockError::Kind::Bus,
                                     "sd_bus_open_system: " + pelm_base::error::os_error_text(-r)});
  }
  sd_bus_error err = SD_BUS_ERROR_NULL;
  sd_bus_message* reply = nullptr;
  const int r = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                                   "org.freedesktop.login1.Manager", "LockSession", &err, &reply,
                                   "s", sid.c_str());
  std::expected<void, LockError> out;
  if (r < 0) {
    const std::string_view name = err.name != nullptr ? err.name : "";
    const std::string message =
        err.message != nullptr ? std::string(err.message) : pelm_base::error::os_error_text(-r);
    LockError::Kind kind = LockError::Kind::Bus;
    if (name == SD_BUS_ERROR_ACCESS_DENIED ||
        name == SD_BUS_ERROR_INTERACTIVE_AUTHORIZATION_REQUIRED) {
      kind = LockError::Kind::Denied;
    } else if (name == SD_BUS_ERROR_SERVICE_UNKNOWN || name == SD_BUS_ERROR_UNKNOWN_METHOD ||
               name == SD_BUS_ERROR_NAME_HAS_NO_OWNER) {
      kind = LockError::Kind::Unsupported;
    }
    std::string text = "LockSession(" + sid + "): ";
    if (!name.empty()) text += std::string(name) + ": ";
    text += message;
    out = std::unexpected(LockError{kind, std::move(text)});
  }
  sd_bus_message_unref(reply);
  sd_bus_error_free(&err);
  sd_bus_flush_close_unref(bus);
  return out;
}

}  // namespace linux_host::session_lock
