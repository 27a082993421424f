// A file that a privileged process trusts only when nobody else can change
// what its path names: every directory from "/" down to the file's own, and
// the file itself, are reached one component at a time from the descriptor
// of the one before (openat, never through a symbolic link) and judged from
// that descriptor, and the file is read or created through the descriptors
// that were judged. Renaming or replacing anything on the path after the
// check therefore cannot change what is read.
//
// All of these are blocking.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/fs/fs.hpp"

namespace pelm_base::fs {

struct PathRules {
  // The owner of the file and of every directory on the path (root's
  // directories pass too).
  uid_t owner = 0;
  // A directory above the file's own that is root's and sticky (as /tmp is)
  // may be writable by others: in it nobody but an entry's owner can rename
  // or remove the entry. The file's own directory never may.
  bool sticky_ancestors = true;
  // The last directory of the walk is judged as the ones above it are: for
  // a caller that walks to the parent of a directory it judges by rules of
  // its own.
  bool last_is_above = false;
};

// What failed and where: the directory or file whose check failed (or whose
// open or creation failed, with the system error in `problem`).
struct PathProblem {
  enum class At { directory, file };
  At at = At::directory;
  std::filesystem::path entry;
  EntryProblem problem;

  // The system error, when the problem is one.
  const std::optional<OsError>& os() const { return problem.os(); }
  bool is_not_found() const { return os() && os()->is_not_found(); }
};

// An open directory that passed the checks, with every one above it.
class CheckedDirectory {
 public:
  CheckedDirectory(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  CheckedDirectory(CheckedDirectory&& other) noexcept
      : fd_(std::exchange(other.fd_, -1)), path_(std::move(other.path_)) {}
  CheckedDirectory& operator=(CheckedDirectory&& other) noexcept;
  CheckedDirectory(const CheckedDirectory&) = delete;
  ~CheckedDirectory();

  // A descriptor for the *at calls (O_PATH).
  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  int fd_;
  std::filesystem::path path_;
};

// Opens the absolute directory `dir` from "/" down, component by component
// as the kernel resolves it ("." stays where it is, ".." goes to the parent
// of the directory reached): each directory must be a directory (a symbolic
// link is refused, not followed, also one that a later ".." would leave
// again), owned by `rules.owner` and writable by neither group nor others
// (the sticky exception of PathRules above the last one). With
// `create_mode`, a missing directory is created with exactly that mode
// before it is checked; without, a missing one is an os problem (not found).
std::expected<CheckedDirectory, PathProblem> open_checked_directory(
    const std::filesystem::path& dir, const PathRules& rules,
    std::optional<mode_t> create_mode = std::nullopt);

// Reads the file `name` of a checked directory through the descriptor that
// is checked: a regular file (not a link), owned by `rules.owner`, writable
// by neither group nor others, at most `max_bytes` long. A directory is the
// os problem "Is a directory", as a read by name would say.
std::expected<std::string, PathProblem> read_checked_file(const CheckedDirectory& dir,
                                                          std::string_view name,
                                                          const PathRules& rules,
                                                          std::size_t max_bytes);

// A new file in a checked directory: write_new_at(dir.fd(), ...).

}  // namespace pelm_base::fs
