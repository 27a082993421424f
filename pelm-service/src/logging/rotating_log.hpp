// The managed log file of the service and the file operations beneath it.
//
// A privileged process appends to this file in a directory that other users
// can name, so every operation here refuses to follow a symbolic link, to
// write into a file that another user owns, to write through a second hard
// link, and to act on an entry that was exchanged while it was being opened,
// moved or removed. Each refusal is an error value naming the path and the
// reason. The file rotates by size and keeps a fixed number of older files
// (".1" newest to ".N" oldest).
//
// The checks protect against other processes, not other threads: callers
// serialise all operations on one RotatingLog (the managed logger holds its
// mutex around each).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "pelm-base/src/expected.hpp"

namespace pelm_service::logging {

inline constexpr std::uint64_t kMaxLogFileBytes = 4194304;  // 4 MiB
inline constexpr std::uint64_t kLogArchives = 4;

// Reasons of the refusals, each written as
// "unsafe managed log entry <path>: <reason>".
inline constexpr std::string_view kNotRegularFile = "entry is not a regular file";
inline constexpr std::string_view kFileNotOwned = "file is not owned by the service user";
inline constexpr std::string_view kFileHardLinked = "file has more than one hard link";
inline constexpr std::string_view kParentNotDirectory = "parent is not a real directory";
inline constexpr std::string_view kParentNotOwned = "parent is not owned by the service user";
inline constexpr std::string_view kParentWritable = "parent is group- or world-writable";
inline constexpr std::string_view kChangedWhileOpening = "entry changed while it was being opened";
inline constexpr std::string_view kChangedWhileRemoving =
    "entry changed while it was being removed";
inline constexpr std::string_view kAppearedAfterRemoval =
    "another entry appeared while removal completed";
inline constexpr std::string_view kDestinationExists = "rotation destination already exists";
inline constexpr std::string_view kActiveFileDisappeared = "active file disappeared";

// Failure of a log file operation or of setting up the managed log.
class LogError {
 public:
  enum class Kind { Unsafe, Os, Other };

  // "unsafe managed log entry <path>: <reason>"
  static LogError unsafe(const std::filesystem::path& path, std::string_view reason);
  // The operating system's error `code` (an errno value).
  static LogError os(int code);
  // Any other failure, with its full text.
  static LogError other(std::string text);

  Kind kind() const { return kind_; }
  // The errno value of an Os error, else 0.
  int os_code() const { return code_; }
  // The reason of an Unsafe error, else the text of an Other error.
  const std::string& reason() const { return text_; }
  const std::string& path() const { return path_; }
  std::string to_string() const;

 private:
  Kind kind_ = Kind::Other;
  int code_ = 0;
  std::string path_;
  std::string text_;
};

template <class T>
using LogResult = std::expected<T, LogError>;

// An owned file descriptor, closed when dropped.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// An entry's own metadata (lstat) or a descriptor's (fstat).
using Metadata = struct ::stat;

struct EntryId {
  dev_t device;
  ino_t inode;
  friend bool operator==(const EntryId&, const EntryId&) = default;
};
EntryId entry_id(const Metadata& metadata);

enum class OpenAccess { ReadOnly, ReadWrite };

// Regular file, owned by the effective user, exactly one hard link; tested in
// that order.
LogResult<void> check_log_file(const std::filesystem::path& path, const Metadata& metadata);
// Directory, owned by the effective user, and (unless `tolerate_writable`)
// neither group- nor other-writable; tested in that order.
LogResult<void> check_log_directory(const std::filesystem::path& path, const Metadata& metadata,
                                    bool tolerate_writable);
LogResult<void> same_entry(const std::filesystem::path& path, EntryId a, EntryId b);
// The entry's own metadata: nullopt when absent; a present entry must pass
// check_log_file.
LogResult<std::optional<Metadata>> classify_log_entry(const std::filesystem::path& path);
// Checks an opened descriptor against the entry it was opened from and the
// path's current entry; returns the descriptor's metadata.
LogResult<Metadata> verify_opened_log(const std::filesystem::path& path, const Metadata& expected,
                                      int fd);
// Opens an existing log file without creating it; nullopt when absent.
LogResult<std::optional<UniqueFd>> open_existing_log(const std::filesystem::path& path,
                                                     OpenAccess access);
// Opens (creating with mode 0600) the active file for appending.
LogResult<UniqueFd> open_active_log(const std::filesystem::path& path);
// Renames `from` to `to` when `from` exists; refuses an existing `to`.
LogResult<void> move_log_file(const std::filesystem::path& from, const std::filesystem::path& to);
// Keeps only the last kMaxLogFileBytes bytes of an existing file.
LogResult<void> trim_log_file(const std::filesystem::path& path);
// Creates the directory if needed and leaves it at mode 0700, refusing an
// existing one that is not safe.
LogResult<void> prepare_log_directory(const std::filesystem::path& directory);
// "<path>.<number>"
std::filesystem::path rotated_log_name(const std::filesystem::path& path, std::uint64_t number);

namespace detail {
// The parent directory as a walk over the path's components sees it ("a/b/"
// has the parent "a", "name" the empty parent); nullopt for a root or an
// empty path.
std::optional<std::filesystem::path> path_parent(const std::filesystem::path& path);
}  // namespace detail

// The active log file and its rotation state.
struct RotatingLog {
  RotatingLog(std::filesystem::path active_path, std::uint64_t max_bytes = kMaxLogFileBytes,
              std::uint64_t archive_count = kLogArchives)
      : path(std::move(active_path)), max_file_bytes(max_bytes), archives(archive_count) {}

  std::filesystem::path path;
  std::uint64_t size = 0;  // bytes in the active file as last measured or written
  std::uint64_t max_file_bytes;
  std::uint64_t archives;
  UniqueFd file;  // the active file, opened for appending

  // Opens the active path (creating it), takes its size and replaces `file`.
  LogResult<void> open();
  // Shifts the rotated files up by one, dropping the oldest, moves the active
  // file to ".1" and opens a new, empty active file.
  LogResult<void> rotate();
};

}  // namespace pelm_service::logging
