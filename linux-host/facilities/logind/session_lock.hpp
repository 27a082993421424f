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

// Asks logind to lock the session of this process (sessions::own_session_id,
// the one the session facts name); returns once logind has answered (the
// lock screen itself is the session's business). A process outside any
// session that XDG_SESSION_ID does not name either (one started by the
// user's service manager) names the session "auto", which logind resolves
// to the caller's graphical session.
//
// In test builds the system bus is the one at PELM_TEST_SYSTEM_BUS (a
// private bus with a stand-in logind, manager.hpp); without that variable
// nothing is asked and the result is Unsupported, so that no test locks the
// machine.
std::expected<void, LockError> lock_own_session();

// The name lock_own_session gives logind: sessions::own_session_id, or
// "auto".
std::string own_session_name();

}  // namespace linux_host::session_lock
