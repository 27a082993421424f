// System actions: sleep, shut down, restart, log out, lock the screen, empty
// the trash, signal a process. Each value's execute_blocking consumes it and
// returns nothing or an ActionError; they block and run on the blocking pool.
//
//   auto r = actions::KillProcess{.pid = 4242, .force = false}.execute_blocking();
//
// They run with the worker's identity and login session and leave every
// refusal to the system, whose answer they classify.
//
// On this platform the power and session tools (shutdown, osascript) are the
// stand-ins of this build's tools directory, which record the request and
// change nothing; the screen lock asks logind to lock the worker's session;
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

namespace macos::power {

// The scripts of the prompting shut-down and restart and of the log-out.
extern const std::string_view kShutdownScript;
extern const std::string_view kRestartScript;
extern const std::string_view kLogoutScript;

// The shutdown tool with two arguments: exit 0 is success; exit 1 or
// "not super-user" on standard error is a refusal ("/sbin/shutdown: <err>");
// anything else "/sbin/shutdown exited with Some(N): <err>".
Outcome run_shutdown_tool(std::string_view first, std::string_view second);
// The script tool with "-e" and the script: "-1743", "-1744" or
// "not allowed" on standard error is a refusal (the error alone); anything
// else "osascript exited with Some(N): <err>".
Outcome run_osascript(std::string_view script);

// The same with the program to run named (tests run fakes).
Outcome run_shutdown_tool_at(const std::filesystem::path& program, std::string_view first,
                             std::string_view second);
Outcome run_osascript_at(const std::filesystem::path& program, std::string_view script);

}  // namespace macos::power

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
