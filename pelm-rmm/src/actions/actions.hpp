// System actions: sleep, shut down, restart, log out, lock the screen, empty
// the trash, signal a process. Each value's execute_blocking consumes it and
// returns nothing or an ActionError; they block and run on the blocking pool.
//
//   auto r = actions::KillProcess{.pid = 4242, .force = false}.execute_blocking();
//
// They run with the worker's identity and login session and leave every
// refusal to the system, whose answer they classify.
//
// On this platform sleep, shut down, restart and log out are logind's
// Suspend, PowerOff, Reboot and TerminateSession (see logind.hpp), answered
// as logind answers; the screen lock asks logind to lock the worker's session;
// the trash is the home folders' and volumes' trash folders (absent on a
// Linux host) and the user's XDG trash.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "pelm-base/src/expected.hpp"
#include "pelm-rmm/src/error/error.hpp"

namespace pelm_rmm::actions {

using error::ActionError;
using Outcome = std::expected<void, ActionError>;

namespace types {

struct Sleep {
  Outcome execute_blocking() &&;
};
struct Shutdown {
  bool with_prompt = false;
  Outcome execute_blocking() &&;
};
struct Restart {
  bool with_prompt = false;
  Outcome execute_blocking() &&;
};
struct Logout {
  Outcome execute_blocking() &&;
};
struct LockScreen {
  Outcome execute_blocking() &&;
};
struct EmptyTrash {
  Outcome execute_blocking() &&;
};
struct KillProcess {
  std::uint32_t pid = 0;
  bool force = false;
  Outcome execute_blocking() &&;
};

}  // namespace types

using types::EmptyTrash;
using types::KillProcess;
using types::LockScreen;
using types::Logout;
using types::Restart;
using types::Shutdown;
using types::Sleep;

namespace macos::trash {

// Removes `name` inside every directory entry of `parent`: a symbolic link
// as a link, a directory with everything below it, without ever following a
// link below it. A missing parent is success; the first failing removal
// ends the walk (read-only volumes are passed over when asked).
Outcome empty_trash_in(const std::filesystem::path& parent, std::string_view name,
                       bool skip_read_only);
// Empties an XDG trash folder (its "files", "info" and "expunged" folders
// are kept, their entries removed). A missing folder is success.
Outcome empty_xdg_trash(const std::filesystem::path& trash);
// $XDG_DATA_HOME/Trash, else $HOME/.local/share/Trash; empty when neither
// variable is set.
std::filesystem::path user_xdg_trash();

}  // namespace macos::trash

namespace macos::lock {

// What locks the session: logind's LockSession in the real build, a fake
// in tests.
class SessionLocker {
 public:
  virtual ~SessionLocker() = default;
  virtual Outcome lock() = 0;
};
// Replaces the locker for this process (tests); nullptr restores logind.
void set_session_locker(SessionLocker* locker);

}  // namespace macos::lock

}  // namespace pelm_rmm::actions
