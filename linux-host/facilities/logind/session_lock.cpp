#include "linux-host/facilities/logind/session_lock.hpp"

#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "pelm-base/src/error/os_error.hpp"

namespace linux_host::session_lock {

namespace {

// The bus logind answers on: the system bus, or in test builds the test's
// private one.
int open_bus(sd_bus** bus, std::string& where) {
#ifdef PELM_TEST_HOOKS
  const char* address = std::getenv(kTestSystemBusVariable);
  if (address == nullptr || *address == '\0') {
    where = "no test system bus";
    return -ENOENT;
  }
  where = "test system bus";
  if (const int r = sd_bus_new(bus); r < 0) return r;
  int r = sd_bus_set_address(*bus, address);
  if (r >= 0) r = sd_bus_set_bus_client(*bus, 1);
  if (r >= 0) r = sd_bus_start(*bus);
  if (r < 0) {
    sd_bus_unref(*bus);
    *bus = nullptr;
  }
  return r;
#else
  where = "sd_bus_open_system";
  return sd_bus_open_system(bus);
#endif
}

}  // namespace

std::string own_session_name() {
  // A process of the user's service manager belongs to no session, and
  // logind's "auto" stands for the caller's graphical session.
  std::string sid = "auto";
  char* sid_raw = nullptr;
  if (sd_pid_get_session(0, &sid_raw) >= 0 && sid_raw != nullptr) sid = sid_raw;
  std::free(sid_raw);
  return sid;
}

std::expected<void, LockError> lock_own_session() {
  const std::string sid = own_session_name();

  sd_bus* bus = nullptr;
  std::string where;
  if (const int r = open_bus(&bus, where); r < 0) {
#ifdef PELM_TEST_HOOKS
    if (r == -ENOENT && where == "no test system bus") {
      return std::unexpected(LockError{LockError::Kind::Unsupported, where});
    }
#endif
    return std::unexpected(
        LockError{LockError::Kind::Bus, where + ": " + pelm_base::error::os_error_text(-r)});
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
