#include "pelm-rmm/src/actions/actions.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <vector>

#include "linux-host/facilities/logind/session_lock.hpp"
#include "pelm-base/src/error/os_error.hpp"
#include "pelm-base/src/log/log.hpp"
#include "pelm-base/src/paths/paths.hpp"
#include "pelm-base/src/text/utf8.hpp"
#include "pelm-rmm/src/actions/logind.hpp"

namespace pelm_rmm::actions {

namespace fs = std::filesystem;
namespace log = pelm_base::log;
using pelm_base::error::os_error_text;

namespace {

constexpr std::string_view kPowerTarget = "pelm_rmm::actions::macos::power";
constexpr std::string_view kLockTarget = "pelm_rmm::actions::macos::lock";
constexpr std::string_view kTrashTarget = "pelm_rmm::actions::macos::trash";
constexpr std::string_view kProcessTarget = "pelm_rmm::actions::macos::process";

}  // namespace

namespace macos::trash {

namespace {

// The names in the directory `fd` other than "." and "..", or the errno.
int list_names(int fd, std::vector<std::string>& names) {
  names.clear();
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return errno;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    const int e = errno;
    ::close(copy);
    return e;
  }
  ::rewinddir(dir);
  int failure = 0;
  for (;;) {
    errno = 0;
    dirent* d = ::readdir(dir);
    if (d == nullptr) {
      failure = errno;
      break;
    }
    const std::string_view n = d->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(dir);
  return failure;
}

struct DirId {
  dev_t dev;
  ino_t ino;
  bool operator==(const DirId&) const = default;
};

// Removes `name` in the directory `parent_fd` without following any
// symbolic link: a link or file is unlinked, a directory emptied and then
// removed. The walk holds at most two descriptors whatever the depth (a
// tree may be deeper than the open-file limit): it goes down one directory
// at a time and back up through "..", checking at each step that it is in
// the directory it left. Returns 0 or the errno of the first failure.
int remove_tree_at(int parent_fd, const char* name) {
  struct stat st {};
  if (::fstatat(parent_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return ::unlinkat(parent_fd, name, 0) == 0 ? 0 : errno;
  int cur = ::openat(parent_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (cur < 0) return errno;
  if (::fstat(cur, &st) != 0) {
    const int e = errno;
    ::close(cur);
    return e;
  }
  // The path from `name` down to the current directory.
  std::vector<std::string> names{name};
  std::vector<DirId> ids{DirId{st.st_dev, st.st_ino}};
  std::vector<std::string> entries;
  int failure = 0;
  while (failure == 0) {
    if ((failure = list_names(cur, entries)) != 0) break;
    bool descended = false;
    for (const auto& n : entries) {
      struct stat est {};
      if (::fstatat(cur, n.c_str(), &est, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) continue;
        failure = errno;
        break;
      }
      if (!S_ISDIR(est.st_mode)) {
        if (::unlinkat(cur, n.c_str(), 0) != 0 && errno != ENOENT) {
          failure = errno;
          break;
        }
        continue;
      }
      const int child = ::openat(cur, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0 || ::fstat(child, &est) != 0) {
        failure = errno;
        if (child >= 0) ::close(child);
        break;
      }
      ::close(cur);
      cur = child;
      names.push_back(n);
      ids.push_back(DirId{est.st_dev, est.st_ino});
      descended = true;
      break;
    }
    if (failure != 0 || descended) continue;
    // The current directory is empty.
    if (names.size() == 1) break;
    const int up = ::openat(cur, "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat ust {};
    struct stat cst {};
    if (up < 0 || ::fstat(up, &ust) != 0) {
      failure = errno;
      if (up >= 0) ::close(up);
      break;
    }
    ::close(cur);
    cur = up;
    const std::string child = std::move(names.back());
    const DirId child_id = ids.back();
    names.pop_back();
    ids.pop_back();
    // Moved meanwhile: refuse rather than remove something elsewhere.
    if (DirId{ust.st_dev, ust.st_ino} != ids.back() ||
        ::fstatat(cur, child.c_str(), &cst, AT_SYMLINK_NOFOLLOW) != 0 ||
        DirId{cst.st_dev, cst.st_ino} != child_id) {
      failure = ESTALE;
      break;
    }
    if (::unlinkat(cur, child.c_str(), AT_REMOVEDIR) != 0) failure = errno;
  }
  ::close(cur);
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
  return logind::power(logind::PowerCall::Suspend, false);
}

// The prompting kinds let logind ask the person at the computer to
// authorize; logind itself has no confirmation of its own to show.
Outcome Shutdown::execute_blocking() && {
  PELM_DEBUG(kPowerTarget, "system actions: shutdown", {"with_prompt", with_prompt});
  return logind::power(logind::PowerCall::PowerOff, with_prompt);
}

Outcome Restart::execute_blocking() && {
  PELM_DEBUG(kPowerTarget, "system actions: restart", {"with_prompt", with_prompt});
  return logind::power(logind::PowerCall::Reboot, with_prompt);
}

Outcome Logout::execute_blocking() && {
  PELM_DEBUG(kPowerTarget, "system actions: logout");
  return logind::log_out();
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
