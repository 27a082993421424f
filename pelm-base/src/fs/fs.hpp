// Private files: atomic replacement, exclusive creation, bounded reads and
// checks of a directory entry's type, owner and mode.
//
// All of these are blocking; asynchronous callers run them on the blocking
// pool.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "pelm-base/src/error/os_error.hpp"
#include "pelm-base/src/expected.hpp"
#include "pelm-base/src/secret/secret.hpp"

namespace pelm_base::fs {

using error::OsError;

struct AtomicWriteOptions {
  // The mode of the new file, set with fchmod whatever the umask.
  mode_t mode = 0600;
  // Owner and group given to the new file (fchown) when set.
  std::optional<uid_t> owner;
  std::optional<gid_t> group;
  // The temporary file's name in the target's directory; empty: a dot, the
  // target's name, a dot, 16 random hexadecimal digits and ".tmp".
  std::string temp_name;
};

// Replaces `target` with a file that holds exactly `data`: writes a new
// temporary file in the same directory (created exclusively, without
// following links, not inherited by children), sets its mode (and owner),
// writes all of it, syncs it, renames it over the target and syncs the
// directory. A reader sees the old file or the new one, never a part. On any
// failure the temporary file is removed (only when this call created it) and
// the target is untouched. The directory sync is best effort: the file is in
// place by then, and a failure to sync the directory is not reported.
std::expected<void, OsError> write_atomic(const std::filesystem::path& target,
                                          std::string_view data,
                                          const AtomicWriteOptions& options = {});
std::expected<void, OsError> write_atomic(const std::filesystem::path& target,
                                          std::span<const std::uint8_t> data,
                                          const AtomicWriteOptions& options = {});

// The name write_atomic gives a temporary file of `target` when none is
// asked for; `suffix` is its random part.
std::string temporary_name(std::string_view target_name, std::string_view suffix);

// Whether `entry` is the name of a temporary file of `target_name` that
// write_atomic (". name . 16 hex digits .tmp") or a writer of the same kind
// (". name .tmp- UUID") makes.
bool is_temporary_of(std::string_view entry, std::string_view target_name);

// Removes the temporary files of `target` that a writer left behind when it
// died between creating and renaming them (they may hold the whole secret
// file): in `target`'s directory, every regular file of this user whose
// name is_temporary_of the target's and that no writer holds (a writer
// holds a lock on its temporary file while it fills it; see
// lock_temporary). Best effort: what cannot be removed stays. Gives how
// many were removed.
std::size_t remove_stale_temporaries(const std::filesystem::path& target);

// Takes the writer's lock on a temporary file that it just created, so that
// remove_stale_temporaries passes it over until it has its final name: the
// lock is held by the descriptor this gives (-1 when none could be taken),
// which the writer closes after the rename. Waits while a clean-up holds the
// lock (it does so only for as long as it takes to remove a name).
[[nodiscard]] int lock_temporary(int fd);

// Creates the temporary file `path` for writing (exclusively, without
// following links, not inherited by children) with `mode` and takes its
// writer's lock (lock_temporary), whose descriptor goes to `*held_lock`.
// A clean-up may take the new name in the moment between its creation and
// the lock; the name then no longer refers to the locked file, and the file
// is made again under the same name. Gives the descriptor to write to.
std::expected<int, OsError> create_temporary(const std::filesystem::path& path, mode_t mode,
                                             int* held_lock);
// The same for `name` in the directory of `dir_fd` (or AT_FDCWD).
std::expected<int, OsError> create_temporary_at(int dir_fd, const char* name, mode_t mode,
                                                int* held_lock);

struct NewFileOptions {
  mode_t mode = 0600;
  // true: the mode is set with fchmod whatever the umask; false: the umask
  // narrows it, as open(2) does.
  bool exact_mode = true;
};

// Creates `path` exclusively (an existing entry, a link included, fails with
// "File exists"), writes all of `data` and syncs it. A file that this call
// created and could not fill is removed again.
std::expected<void, OsError> write_new(const std::filesystem::path& path, std::string_view data,
                                       const NewFileOptions& options = {});
// The same for `name` in the directory of `dir_fd` (or AT_FDCWD).
std::expected<void, OsError> write_new_at(int dir_fd, const char* name, std::string_view data,
                                          const NewFileOptions& options = {});

// Creates `path` and its missing parents. With `mode`, every directory that
// this call creates gets exactly that mode (chmod, whatever the umask);
// without, the mode is 0777 narrowed by the umask. An existing directory is
// left as it is.
std::expected<void, OsError> create_directories(const std::filesystem::path& path,
                                                std::optional<mode_t> mode = std::nullopt);

// The whole file, refused with "File too large (os error 27)" when it holds
// more than `max_bytes`. With follow_links false a symbolic link at `path`
// fails ("Too many levels of symbolic links (os error 40)").
std::expected<std::string, OsError> read_file(const std::filesystem::path& path,
                                              std::size_t max_bytes, bool follow_links = true);
// The same into a buffer that is wiped when released (every intermediate
// buffer as well).
std::expected<secret::SecretBytes, OsError> read_file_secret(const std::filesystem::path& path,
                                                             std::size_t max_bytes,
                                                             bool follow_links = true);

// What is left of an open file from its current offset, refused as
// read_file refuses a file above `max_bytes`.
std::expected<std::string, OsError> read_descriptor(int fd, std::size_t max_bytes);

enum class EntryType { regular, directory };

// What an entry must be, judged from lstat(2): never through a link.
struct EntryRules {
  EntryType type = EntryType::regular;
  // The owner it must have, when set.
  std::optional<uid_t> owner;
  // Permission bits that must be clear, for example 022 (group and others
  // may not write).
  mode_t forbidden_bits = 0;
};

class EntryProblem {
 public:
  enum class Kind { os, symlink, wrong_type, wrong_owner, forbidden_bits };

  static EntryProblem os_error(OsError e);
  static EntryProblem of(Kind kind, std::string text);

  Kind kind() const { return kind_; }
  // The system error of lstat, for Kind::os.
  const std::optional<OsError>& os() const { return os_; }
  // What is wrong, without the path: "is a symbolic link", "is not a regular
  // file", "is not a directory", "is owned by uid 501, not uid 0",
  // "has mode 0664, writable by group or others", or the system error.
  const std::string& to_string() const { return text_; }

 private:
  EntryProblem(Kind kind, std::string text, std::optional<OsError> os)
      : kind_(kind), text_(std::move(text)), os_(std::move(os)) {}
  Kind kind_;
  std::string text_;
  std::optional<OsError> os_;
};

// The entry's metadata when it satisfies `rules`.
std::expected<struct stat, EntryProblem> check_entry(const std::filesystem::path& path,
                                                     const EntryRules& rules);
// The same judgement of metadata already taken (fstat of a descriptor).
std::expected<void, EntryProblem> check_metadata(const struct stat& st, const EntryRules& rules);

}  // namespace pelm_base::fs
