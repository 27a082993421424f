#include "pelm-base/src/fs/checked_path.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace pelm_base::fs {

namespace {

PathProblem problem_at(PathProblem::At at, std::filesystem::path entry, EntryProblem problem) {
  return PathProblem{at, std::move(entry), std::move(problem)};
}

PathProblem os_problem_at(PathProblem::At at, std::filesystem::path entry) {
  return problem_at(at, std::move(entry), EntryProblem::os_error(OsError::last()));
}

// Judges one directory of the path from its descriptor. Root's directories
// pass the owner check whoever the path's owner is: root can change
// anything anyway.
std::expected<void, EntryProblem> check_directory(int fd, bool last, const PathRules& rules) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(EntryProblem::os_error(OsError::last()));
  const bool above = !last || rules.last_is_above;
  const bool sticky_exception =
      above && rules.sticky_ancestors && (st.st_mode & S_ISVTX) != 0 && st.st_uid == 0;
  const EntryRules entry{.type = EntryType::directory,
                         .owner = st.st_uid == 0 ? 0 : rules.owner,
                         .forbidden_bits = static_cast<mode_t>(sticky_exception ? 0 : 022)};
  return check_metadata(st, entry);
}

}  // namespace

CheckedDirectory::~CheckedDirectory() {
  if (fd_ >= 0) ::close(fd_);
}

CheckedDirectory& CheckedDirectory::operator=(CheckedDirectory&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

std::expected<CheckedDirectory, PathProblem> open_checked_directory(
    const std::filesystem::path& dir, const PathRules& rules, std::optional<mode_t> create_mode) {
  using At = PathProblem::At;
  if (!dir.is_absolute()) {
    return std::unexpected(problem_at(
        At::directory, dir, EntryProblem::os_error(OsError::custom(EINVAL, "is not absolute"))));
  }
  // Not normalised: "a/link/../b" is "b" beside the link's target for the
  // kernel, not "a/b". Each ".." is walked from the directory reached, which
  // is never a link (a link is refused before it).
  std::vector<std::string> parts;
  for (const auto& part : dir.relative_path()) {
    if (part.empty() || part == ".") continue;
    parts.push_back(part.native());
  }
  std::filesystem::path current = "/";
  int fd = ::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(os_problem_at(At::directory, current));
  CheckedDirectory held(fd, current);
  if (auto r = check_directory(held.fd(), parts.empty(), rules); !r) {
    return std::unexpected(problem_at(At::directory, current, std::move(r.error())));
  }
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const std::string& name = parts[i];
    current = name == ".." ? current.parent_path() : current / name;
    int next = ::openat(held.fd(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0 && errno == ENOENT && create_mode && name != "..") {
      // Exactly the mode asked for, whatever the umask; the directory above
      // is checked, so nobody else can swap the new entry meanwhile.
      if (::mkdirat(held.fd(), name.c_str(), *create_mode & 07777) == 0) {
        if (::fchmodat(held.fd(), name.c_str(), *create_mode & 07777, 0) != 0) {
          return std::unexpected(os_problem_at(At::directory, current));
        }
      } else if (errno != EEXIST) {
        return std::unexpected(os_problem_at(At::directory, current));
      }
      // One made by another meanwhile (EEXIST) is judged below like any
      // other, its mode as it is.
      next = ::openat(held.fd(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC);
    }
    if (next < 0) return std::unexpected(os_problem_at(At::directory, current));
    CheckedDirectory opened(next, current);
    if (auto r = check_directory(opened.fd(), i + 1 == parts.size(), rules); !r) {
      return std::unexpected(problem_at(At::directory, current, std::move(r.error())));
    }
    // The one above is closed here: what stays open is what was checked.
    held = std::move(opened);
  }
  return held;
}

std::expected<std::string, PathProblem> read_checked_file(const CheckedDirectory& dir,
                                                          std::string_view name,
                                                          const PathRules& rules,
                                                          std::size_t max_bytes) {
  using At = PathProblem::At;
  const std::filesystem::path path = dir.path() / std::string(name);
  const std::string file(name);
  const int fd =
      ::openat(dir.fd(), file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) {
      return std::unexpected(problem_at(
          At::file, path, EntryProblem::of(EntryProblem::Kind::symlink, "is a symbolic link")));
    }
    return std::unexpected(os_problem_at(At::file, path));
  }
  const CheckedDirectory held(fd, path);  // closes the file's descriptor
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(os_problem_at(At::file, path));
  // A directory cannot be read as a file: the error a read by name gives.
  if (S_ISDIR(st.st_mode)) {
    return std::unexpected(
        problem_at(At::file, path, EntryProblem::os_error(OsError::from_errno(EISDIR))));
  }
  const EntryRules entry{.type = EntryType::regular, .owner = rules.owner, .forbidden_bits = 022};
  if (auto r = check_metadata(st, entry); !r) {
    return std::unexpected(problem_at(At::file, path, std::move(r.error())));
  }
  auto bytes = read_descriptor(fd, max_bytes);
  if (!bytes) {
    return std::unexpected(problem_at(At::file, path, EntryProblem::os_error(bytes.error())));
  }
  return std::move(*bytes);
}

}  // namespace pelm_base::fs
