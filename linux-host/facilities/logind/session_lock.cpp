#include "linux-host/facilities/logind/session_lock.hpp"

#include "linux-host/facilities/logind/logind.hpp"
#include "linux-host/facilities/logind/manager.hpp"
#include "pelm-base/src/error/os_error.hpp"

namespace linux_host::session_lock {

std::string own_session_name() {
  // The session the session facts name too. A process of the user's
  // service manager belongs to no session: logind's "auto" stands for the
  // caller's graphical session.
  return sessions::own_session_id().value_or("auto");
}

std::expected<void, LockError> lock_own_session() {
  const std::string sid = own_session_name();

  auto manager = logind::Manager::open();
  if (!manager) {
    if (manager.error().no_test_bus()) {
      return std::unexpected(LockError{LockError::Kind::Unsupported, manager.error().where});
    }
    return std::unexpected(LockError{
        LockError::Kind::Bus,
        manager.error().where + ": " + pelm_base::error::os_error_text(manager.error().error)});
  }
  auto locked = manager->lock_session(sid);
  if (locked) return {};
  const logind::CallError& failure = locked.error();
  LockError::Kind kind = LockError::Kind::Bus;
  if (failure.refused()) {
    kind = LockError::Kind::Denied;
  } else if (failure.absent() || failure.name == "org.freedesktop.DBus.Error.UnknownMethod") {
    kind = LockError::Kind::Unsupported;
  }
  return std::unexpected(LockError{kind, failure.text("LockSession(" + sid + ")")});
}

}  // namespace linux_host::session_lock
