#include "pelm-rmm/src/actions/actions.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <vector>

#include "linux-host/session_lock/session_lock.hpp"
#include "pelm-base/src/error/os_error.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-base/src/paths/paths.hpp"
#include "pelm-base/src/process/process.hpp"
#include "pelm-base/src/text/utf8.hpp"

namespace pelm_rmm::actions {

namespace fs = std::filesystem;
namespace log = pelm_base::log;
namespace process = pelm_base::process;
using pelm_base::error::os_error_text;

namespace {

constexpr std::string_view kPowerTarget = "pelm_rmm::actions::macos::power";
constexpr std::string_view kLockTarget = "pelm_rmm::actions::macos::lock";
constexpr std::string_view kTrashTarget = "pelm_rmm::actions::macos::trash";
constexpr std::string_view kProcessTarget = "pelm_rmm::actions::macos::process";

constexpr std::string_view kShutdownTool = "/sbin/shutdown";
constexpr std::string_view kScriptTool = "/usr/bin/osascript";

struct ToolRun {
  process::ExitStatus status{0};
  std::string err;  // decoded, trimmed
};

std::expected<ToolRun, ActionError> run_tool(const fs::path& program,
                                             std::vector<std::string> args) {
  process::Command cmd(program.string());
  cmd.args(std::move(args));
  auto out = process::run(cmd);
  if (!out) return std::unexpected(ActionError::io(out.error().to_string()));
  const std::string decoded = pelm_base::text::to_utf8_lossy(out->err);
  return ToolRun{out->status, std::string(pelm_base::text::trim_unicode_whitespace(decoded))};
}

std::string code_text(const process::ExitStatus& status) {
  const auto code = status.code();
  return code ? "Some(" + std::to_string(*code) + ")" : std::string("None");
}

}  // namespace

namespace macos::power {

const std::string_view kShutdownScript = "tell application \"System Events\" to shut down";
const std::string_view kRestartScript = "tell application \"System Events\" to restart";
const std::string_view kLogoutScript =
    "tell application \"System Events\"\n"
    "    set runningApps to name of every application process whose background only is false\n"
    "end tell\n"
    "repeat with eachApp in runningApps\n"
    "    if eachApp is not \"Finder\" then\n"
    "        do shell script \"killall \" & quoted form of eachApp\n"
    "    end if\n"
    "end repeat\n"
    "tell application \"System Events\" to log out";

Outcome run_shutdown_tool_at(const fs::path& program, std::string_view first,
                             std::string_view second) {
  auto run = run_tool(program, {std::string(first), std::string(second)});
  if (!run) return std::unexpected(std::move(run.error()));
  if (run->status.success()) return {};
  if (run->status.code() == 1 || run->err.find("not super-user") != std::string::npos) {
    return std::unexpected(ActionError::permission_denied("/sbin/shutdown: " + run->err));
  }
  return std::unexpected(ActionError::platform("/sbin/shutdown exited with " +
                                               code_text(run->status) + ": " + run->err));
}

Outcome run_osascript_at(const fs::path& program, std::string_view script) {
  auto run = run_tool(program, {"-e", std::string(script)});
  if (!run) return std::unexpected(std::move(run.error()));
  if (run->status.success()) return {};
  const std::string& e = run->err;
  if (e.find("-1743") != std::string::npos || e.find("-1744") != std::string::npos ||
      e.find("not allowed") != std::string::npos) {
    return std::unexpected(ActionError::permission_denied(e));
  }
  return std::unexpected(
      ActionError::platform("osascript exited with " + code_text(run->status) + ": " + e));
}

Outcome run_shutdown_tool(std::string_view first, std::string_view second) {
  return run_shutdown_tool_at(pelm_base::paths::tool(kShutdownTool), first, second);
}

Outcome run_osascript(std::string_view script) {
  return run_osascript_at(pelm_base::paths::tool(kScriptTool), script);
}

}  // namespace macos::power

namespace macos::trash {

namespace {

// Removes `name` in the directory `parent_fd` without following any
// symbolic link: a link or file is unlinked, a directory emptied through
// descriptors and then removed. Returns 0 or the errno of the first failure.
int remove_tree_at(int parent_fd, const char* name) {
  struct stat st {};
  if (::fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(parent_fd, name, 0) == 0 ? 0 : errno;
  const int fd = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int e = errno;
    ::close(fd);
    return e;
  }
  int failure = 0;
  // Names first, then removal: removing while reading may skip entries.
  for (;;) {
    std::vector<std::string> names;
    ::rewinddir(dir);
    errno = 0;
    while (dirent* d = ::readdir(dir)) {
      const std::string_view n = d->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    if (errno != 0) {
      failure = errno;
      break;
    }
    if (names.empty()) break;
    for (const auto& n : names) {
      failure = remove_tree_at(::dirfd(dir), n.c_str());
      if (failure != 0) break;
    }
    if (failure != 0) break;
  }
  ::closedir(dir);
  if (failure != 0) return failure;
  return ::unlinkat(parent_fd, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

Outcome removal_failure(const fs::path& path, int err) {
  std::string text = "remove " + path.string() + ": " + os_error_text(err);
  if (err == EPERM || err == EACCES) {
    return std::unexpected(ActionError::permission_denied(std::move(text)));
  }
  return std::unexpected(ActionError::platform(std::move(text)));
}

}  // namespace

Outcome empty_trash_in(const fs::path& parent, std::string_view name, bool skip_read_only) {
  DIR* dir = ::opendir(parent.c_str());
  if (dir == nullptr) {
    if (errno == ENOENT) return {};
    return std::unexpected(ActionError::io(os_error_text(errno)));
  }
  std::vector<std::string> entries;
  for (;;) {
    errno = 0;
    dirent* d = ::readdir(dir);
    if (d == nullptr) {
      if (errno != 0) {
        PELM_WARN(kTrashTarget, "skipping entry", {"parent", log::display(parent.string())},
                  {"error", log::display(os_error_text(errno))});
      }
      break;
    }
    const std::string_view n = d->d_name;
    if (n != "." && n != "..") entries.emplace_back(n);
  }
  ::closedir(dir);

  for (const auto& entry : entries) {
    const fs::path home = parent / entry;
    struct stat st {};
    if (::stat(home.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    const fs::path trash = home / std::string(name);
    struct stat tst {};
    if (::lstat(trash.c_str(), &tst) != 0 && ::stat(trash.c_str(), &tst) != 0) continue;
    const int home_fd = ::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (home_fd < 0) continue;
    const int err = remove_tree_at(home_fd, std::string(name).c_str());
    ::close(home_fd);
    if (err == 0) {
      PELM_DEBUG(kTrashTarget, "removed trash directory", {"trash", log::display(trash.string())});
      continue;
    }
    if (err == EROFS && skip_read_only) {
      PELM_DEBUG(kTrashTarget, "skipping read-only volume",
                 {"trash", log::display(trash.string())});
      continue;
    }
    return removal_failure(trash, err);
  }
  return {};
}

Outcome empty_xdg_trash(const fs::path& trash) {
  for (const char* part : {"files", "info", "expunged"}) {
    const fs::path folder = trash / part;
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) continue;
      return std::unexpected(ActionError::io(os_error_text(errno)));
    }
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      const int e = errno;
      ::close(fd);
      return std::unexpected(ActionError::io(os_error_text(e)));
    }
    std::vector<std::string> names;
    while (dirent* d = ::readdir(dir)) {
      const std::string_view n = d->d_name;
      if (n != "." && n != "..") names.emplace_back(n);
    }
    for (const auto& n : names) {
      if (const int err = remove_tree_at(::dirfd(dir), n.c_str()); err != 0 && err != ENOENT) {
        ::closedir(dir);
        return removal_failure(folder / n, err);
      }
    }
    ::closedir(dir);
    PELM_DEBUG(kTrashTarget, "removed trash directory", {"trash", log::display(folder.string())});
  }
  return {};
}

fs::path user_xdg_trash() {
  if (const char* data = std::getenv("XDG_DATA_HOME"); data != nullptr && data[0] == '/') {
    return fs::path(data) / "Trash";
  }
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    return fs::path(home) / ".local" / "share" / "Trash";
  }
  return {};
}

}  // namespace macos::trash

namespace macos::lock {

namespace {
SessionLocker* g_locker = nullptr;

Outcome lock_with_logind() {
  namespace sl = linux_host::session_lock;
  auto r = sl::lock_own_session();
  if (r) return {};
  switch (r.error().kind) {
    case sl::LockError::Kind::Denied:
      return std::unexpected(ActionError::permission_denied(std::move(r.error().text)));
    case sl::LockError::Kind::Unsupported:
      return std::unexpected(ActionError::unsupported());
    case sl::LockError::Kind::NoSession:
    case sl::LockError::Kind::Bus:
      break;
  }
  return std::unexpected(ActionError::platform(std::move(r.error().text)));
}
}  // namespace

void set_session_locker(SessionLocker* locker) { g_locker = locker; }

}  // namespace macos::lock

namespace types {

Outcome Sleep::execute_blocking() && {
  PELM_DEBUG(kPowerTarget, "system actions: sleep");
  return macos::power::run_shutdown_tool("-s", "+0");
}

Outcome Shutdown::execute_blocking() && {
  PELM_DEBUG(kPowerTarget, "system actions: shutdown", {"with_prompt", with_prompt});
  if (with_prompt) return macos::power::run_osascript(macos::power::kShutdownScript);
  return macos::power::run_shutdown_tool("-h", "+0");
}

Outcome Restart::execute_blocking() && {
  PELM_DEBUG(kPowerTarget, "system actions: restart", {"with_prompt", with_prompt});
  if (with_prompt) return macos::power::run_osascript(macos::power::kRestartScript);
  return macos::power::run_shutdown_tool("-r", "+0");
}

Outcome Logout::execute_blocking() && {
  PELM_DEBUG(kPowerTarget, "system actions: logout");
  return macos::power::run_osascript(macos::power::kLogoutScript);
}

Outcome LockScreen::execute_blocking() && {
  PELM_DEBUG(kLockTarget, "system actions: lock screen");
  if (macos::lock::g_locker != nullptr) return macos::lock::g_locker->lock();
  return macos::lock::lock_with_logind();
}

Outcome EmptyTrash::execute_blocking() && {
  namespace paths = pelm_base::paths;
  PELM_DEBUG(kTrashTarget, "system actions: empty trash");
  if (auto r = macos::trash::empty_trash_in(paths::system(paths::kUsersDir), ".Trash", false); !r)
    return r;
  if (auto r = macos::trash::empty_trash_in(paths::system(paths::kVolumesDir), ".Trashes", true);
      !r)
    return r;
  const fs::path xdg = macos::trash::user_xdg_trash();
  if (xdg.empty()) return {};
  return macos::trash::empty_xdg_trash(xdg);
}

Outcome KillProcess::execute_blocking() && {
  PELM_DEBUG(kProcessTarget, "system actions: kill process", {"pid", pid}, {"force", force});
  // 0 and anything above the signed range would signal a process group or
  // every process the worker may signal.
  if (pid == 0 || pid > 2147483647u) {
    return std::unexpected(
        ActionError::platform("pid " + std::to_string(pid) + " names no single process"));
  }
  const int sig = force ? SIGKILL : SIGTERM;
  if (::kill(static_cast<pid_t>(pid), sig) == 0) return {};
  const int e = errno;
  if (e == EPERM) {
    return std::unexpected(
        ActionError::permission_denied("cannot signal pid " + std::to_string(pid)));
  }
  if (e == ESRCH) {
    return std::unexpected(ActionError::platform("no such process: " + std::to_string(pid)));
  }
  return std::unexpected(ActionError::platform("kill(" + std::to_string(pid) + ", " +
                                               std::to_string(sig) + "): errno " +
                                               std::to_string(e)));
}

}  // namespace types

}  // namespace pelm_rmm::actions
