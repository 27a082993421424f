// Locking the caller's own login session through logind (LockSession on
// org.freedesktop.login1.Manager), the screen lock of this platform.
#pragma once

#include <string>

#include "pelm-base/src/expected.hpp"

namespace linux_host::session_lock {

struct LockError {
  enum class Kind {
    NoSession,    // the process belongs to no login session
    Bus,          // the system bus or logind failed
    Denied,       // logind refused the caller
    Unsupported,  // no logind on this system
  };
  Kind kind;
  std::string text;
};

// Asks logind to lock the session of this process; returns once logind has
// answered (the lock screen itself is the session's business).
std::expected<void, LockError> lock_own_session();

}  // namespace linux_host::session_lock
