#include "pelm-service/src/logging/rotating_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <string>
#include <vector>

#include "pelm-base/src/error/os_error.hpp"

namespace pelm_service::logging {

namespace fs = std::filesystem;

namespace {

constexpr int kOpenFlags = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
constexpr std::string_view kNulInPath = "file name contained an unexpected NUL byte";
constexpr std::string_view kReadEndedEarly = "failed to fill whole buffer";
constexpr std::string_view kWriteZero = "failed to write whole buffer";

std::unexpected<LogError> os_failure(int code) { return std::unexpected(LogError::os(code)); }
std::unexpected<LogError> refusal(const fs::path& path, std::string_view reason) {
  return std::unexpected(LogError::unsafe(path, reason));
}

// The path as the C calls take it; a NUL inside would silently shorten it.
LogResult<const char*> c_path(const fs::path& path) {
  if (path.native().find('\0') != std::string::npos)
    return std::unexpected(LogError::other(std::string(kNulInPath)));
  return path.c_str();
}

LogResult<Metadata> own_metadata(const fs::path& path) {
  auto p = c_path(path);
  if (!p) return std::unexpected(p.error());
  Metadata st{};
  if (::lstat(*p, &st) != 0) return os_failure(errno);
  return st;
}

LogResult<Metadata> fd_metadata(int fd) {
  Metadata st{};
  if (::fstat(fd, &st) != 0) return os_failure(errno);
  return st;
}

LogResult<UniqueFd> open_retrying(const fs::path& path, int flags, mode_t mode = 0) {
  auto p = c_path(path);
  if (!p) return std::unexpected(p.error());
  while (true) {
    const int fd = ::open(*p, flags, mode);
    if (fd >= 0) return UniqueFd(fd);
    if (errno != EINTR) return os_failure(errno);
  }
}

LogResult<void> chmod_retrying(int fd, mode_t mode) {
  while (::fchmod(fd, mode) != 0) {
    if (errno != EINTR) return os_failure(errno);
  }
  return {};
}

LogResult<void> truncate_retrying(int fd, off_t length) {
  while (::ftruncate(fd, length) != 0) {
    if (errno != EINTR) return os_failure(errno);
  }
  return {};
}

LogResult<void> pread_exact(int fd, char* data, std::size_t len, off_t offset) {
  while (len > 0) {
    const ssize_t n = ::pread(fd, data, len, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    if (n == 0) return std::unexpected(LogError::other(std::string(kReadEndedEarly)));
    data += n;
    len -= static_cast<std::size_t>(n);
    offset += n;
  }
  return {};
}

LogResult<void> pwrite_all(int fd, const char* data, std::size_t len, off_t offset) {
  while (len > 0) {
    const ssize_t n = ::pwrite(fd, data, len, offset);
    if (n < 0) {
      if (errno == EINTR) continue;
      return os_failure(errno);
    }
    if (n == 0) return std::unexpected(LogError::other(std::string(kWriteZero)));
    data += n;
    len -= static_cast<std::size_t>(n);
    offset += n;
  }
  return {};
}

bool is_directory_following_links(const char* path) {
  struct ::stat st {};
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Creates `dir` and any missing parents with mode 0777 less the umask; an
// existing directory (or a link to one) is not an error.
LogResult<void> make_directories(const fs::path& dir) {
  if (dir.empty()) return {};
  auto p = c_path(dir);
  if (!p) return std::unexpected(p.error());
  if (::mkdir(*p, 0777) == 0) return {};
  int err = errno;
  if (err != ENOENT) {
    if (is_directory_following_links(*p)) return {};
    return os_failure(err);
  }
  const auto parent = detail::path_parent(dir);
  if (!parent) return std::unexpected(LogError::other("failed to create whole tree"));
  if (auto r = make_directories(*parent); !r) return r;
  if (::mkdir(*p, 0777) == 0) return {};
  err = errno;
  if (is_directory_following_links(*p)) return {};
  return os_failure(err);
}

}  // namespace

namespace detail {
std::optional<fs::path> path_parent(const fs::path& path) {
  fs::path p = path;
  while (p.has_relative_path() && !p.has_filename()) p = p.parent_path();
  if (!p.has_relative_path()) return std::nullopt;
  return p.parent_path();
}
}  // namespace detail

// -- LogError ---------------------------------------------------------------

LogError LogError::unsafe(const fs::path& path, std::string_view reason) {
  LogError e;
  e.kind_ = Kind::Unsafe;
  e.path_ = path.string();
  e.text_ = std::string(reason);
  return e;
}

LogError LogError::os(int code) {
  LogError e;
  e.kind_ = Kind::Os;
  e.code_ = code;
  return e;
}

LogError LogError::other(std::string text) {
  LogError e;
  e.kind_ = Kind::Other;
  e.text_ = std::move(text);
  return e;
}

std::string LogError::to_string() const {
  switch (kind_) {
    case Kind::Unsafe:
      return fmt::format("unsafe managed log entry {}: {}", path_, text_);
    case Kind::Os:
      return pelm_base::error::os_error_text(code_);
    case Kind::Other:
      break;
  }
  return text_;
}

void UniqueFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

// -- checks -----------------------------------------------------------------

EntryId entry_id(const Metadata& metadata) { return EntryId{metadata.st_dev, metadata.st_ino}; }

LogResult<void> check_log_file(const fs::path& path, const Metadata& metadata) {
  if (!S_ISREG(metadata.st_mode)) return refusal(path, kNotRegularFile);
  if (metadata.st_uid != ::geteuid()) return refusal(path, kFileNotOwned);
  if (metadata.st_nlink != 1) return refusal(path, kFileHardLinked);
  return {};
}

LogResult<void> check_log_directory(const fs::path& path, const Metadata& metadata,
                                    bool tolerate_writable) {
  if (!S_ISDIR(metadata.st_mode)) return refusal(path, kParentNotDirectory);
  if (metadata.st_uid != ::geteuid()) return refusal(path, kParentNotOwned);
  if (!tolerate_writable && (metadata.st_mode & 022) != 0) return refusal(path, kParentWritable);
  return {};
}

LogResult<void> same_entry(const fs::path& path, EntryId a, EntryId b) {
  if (a != b) return refusal(path, kChangedWhileOpening);
  return {};
}

LogResult<std::optional<Metadata>> classify_log_entry(const fs::path& path) {
  auto st = own_metadata(path);
  if (!st) {
    if (st.error().kind() == LogError::Kind::Os && st.error().os_code() == ENOENT)
      return std::optional<Metadata>();
    return std::unexpected(st.error());
  }
  if (auto r = check_log_file(path, *st); !r) return std::unexpected(r.error());
  return std::optional<Metadata>(*st);
}

LogResult<Metadata> verify_opened_log(const fs::path& path, const Metadata& expected, int fd) {
  auto opened = fd_metadata(fd);
  if (!opened) return opened;
  if (auto r = check_log_file(path, *opened); !r) return std::unexpected(r.error());
  if (auto r = same_entry(path, entry_id(expected), entry_id(*opened)); !r)
    return std::unexpected(r.error());
  auto current = own_metadata(path);
  if (!current) return std::unexpected(current.error());
  if (auto r = check_log_file(path, *current); !r) return std::unexpected(r.error());
  if (auto r = same_entry(path, entry_id(*opened), entry_id(*current)); !r)
    return std::unexpected(r.error());
  return opened;
}

// -- opening ----------------------------------------------------------------

LogResult<std::optional<UniqueFd>> open_existing_log(const fs::path& path, OpenAccess access) {
  auto entry = classify_log_entry(path);
  if (!entry) return std::unexpected(entry.error());
  if (!*entry) return std::optional<UniqueFd>();
  const int mode_flag = access == OpenAccess::ReadWrite ? O_RDWR : O_RDONLY;
  auto fd = open_retrying(path, mode_flag | kOpenFlags);
  if (!fd) return std::unexpected(fd.error());
  if (auto v = verify_opened_log(path, **entry, fd->get()); !v) return std::unexpected(v.error());
  if (auto r = chmod_retrying(fd->get(), 0600); !r) return std::unexpected(r.error());
  return std::optional<UniqueFd>(std::move(*fd));
}

LogResult<UniqueFd> open_active_log(const fs::path& path) {
  auto before = classify_log_entry(path);
  if (!before) return std::unexpected(before.error());
  auto fd = open_retrying(path, O_WRONLY | O_APPEND | O_CREAT | kOpenFlags, 0600);
  if (!fd) return fd;
  auto now = own_metadata(path);
  if (!now) return std::unexpected(now.error());
  if (auto r = check_log_file(path, *now); !r) return std::unexpected(r.error());
  const Metadata& expected = *before ? **before : *now;
  if (auto v = verify_opened_log(path, expected, fd->get()); !v) return std::unexpected(v.error());
  if (auto r = chmod_retrying(fd->get(), 0600); !r) return std::unexpected(r.error());
  return fd;
}

// -- moving, trimming, the directory ----------------------------------------

LogResult<void> move_log_file(const fs::path& from, const fs::path& to) {
  auto source = open_existing_log(from, OpenAccess::ReadOnly);
  if (!source) return std::unexpected(source.error());
  if (!*source) return {};
  auto moved = fd_metadata((*source)->get());
  if (!moved) return std::unexpected(moved.error());
  auto dest = classify_log_entry(to);
  if (!dest) return std::unexpected(dest.error());
  if (*dest) return refusal(to, kDestinationExists);
  auto from_c = c_path(from);
  if (!from_c) return std::unexpected(from_c.error());
  auto to_c = c_path(to);
  if (!to_c) return std::unexpected(to_c.error());
  if (::rename(*from_c, *to_c) != 0) return os_failure(errno);
  auto arrived = own_metadata(to);
  if (!arrived) return std::unexpected(arrived.error());
  if (auto r = check_log_file(to, *arrived); !r) return r;
  return same_entry(to, entry_id(*moved), entry_id(*arrived));
}

LogResult<void> trim_log_file(const fs::path& path) {
  auto opened = open_existing_log(path, OpenAccess::ReadWrite);
  if (!opened) return std::unexpected(opened.error());
  if (!*opened) return {};
  const int fd = (*opened)->get();
  auto st = fd_metadata(fd);
  if (!st) return std::unexpected(st.error());
  const auto size = static_cast<std::uint64_t>(st->st_size);
  if (size <= kMaxLogFileBytes) return {};
  std::vector<char> tail(kMaxLogFileBytes);
  if (auto r = pread_exact(fd, tail.data(), tail.size(), static_cast<off_t>(size - tail.size()));
      !r)
    return r;
  // The tail is written over the head first and the file cut afterwards, so
  // that a crash between the two steps leaves the kept bytes in the file
  // (at its end, where the next start finds them) rather than an empty file.
  if (auto r = pwrite_all(fd, tail.data(), tail.size(), 0); !r) return r;
  return truncate_retrying(fd, static_cast<off_t>(tail.size()));
}

LogResult<void> prepare_log_directory(const fs::path& directory) {
  bool tolerate_writable = false;
  if (auto st = own_metadata(directory); !st) {
    if (st.error().kind() != LogError::Kind::Os || st.error().os_code() != ENOENT)
      return std::unexpected(st.error());
    // A directory we create ourselves may carry a permissive umask's bits
    // until the chmod below; nobody else can have used it yet.
    tolerate_writable = true;
  }
  if (auto r = make_directories(directory); !r) return r;
  auto created = own_metadata(directory);
  if (!created) return std::unexpected(created.error());
  if (auto r = check_log_directory(directory, *created, tolerate_writable); !r) return r;
  auto fd = open_retrying(directory, O_RDONLY | O_DIRECTORY | kOpenFlags);
  if (!fd) return std::unexpected(fd.error());
  auto opened = fd_metadata(fd->get());
  if (!opened) return std::unexpected(opened.error());
  if (auto r = check_log_directory(directory, *opened, tolerate_writable); !r) return r;
  if (auto r = same_entry(directory, entry_id(*created), entry_id(*opened)); !r) return r;
  auto again = own_metadata(directory);
  if (!again) return std::unexpected(again.error());
  if (auto r = check_log_directory(directory, *again, tolerate_writable); !r) return r;
  if (auto r = same_entry(directory, entry_id(*opened), entry_id(*again)); !r) return r;
  if (auto r = chmod_retrying(fd->get(), 0700); !r) return r;
  auto final_state = fd_metadata(fd->get());
  if (!final_state) return std::unexpected(final_state.error());
  return check_log_directory(directory, *final_state, false);
}

fs::path rotated_log_name(const fs::path& path, std::uint64_t number) {
  return fs::path(fmt::format("{}.{}", path.native(), number));
}

// -- RotatingLog ------------------------------------------------------------

LogResult<void> RotatingLog::open() {
  auto fd = open_active_log(path);
  if (!fd) return std::unexpected(fd.error());
  auto st = fd_metadata(fd->get());
  if (!st) return std::unexpected(st.error());
  size = static_cast<std::uint64_t>(st->st_size);
  file = std::move(*fd);
  return {};
}

LogResult<void> RotatingLog::rotate() {
  file.reset();
  if (archives == 0) {
    auto fd = open_active_log(path);
    if (!fd) return std::unexpected(fd.error());
    if (auto r = truncate_retrying(fd->get(), 0); !r) return r;
    fd->reset();
    size = 0;
    return open();
  }

  const fs::path oldest = rotated_log_name(path, archives);
  auto doomed = open_existing_log(oldest, OpenAccess::ReadOnly);
  if (!doomed) return std::unexpected(doomed.error());
  if (*doomed) {
    UniqueFd fd = std::move(**doomed);
    if (::unlink(oldest.c_str()) != 0) return os_failure(errno);
    auto st = fd_metadata(fd.get());
    if (!st) return std::unexpected(st.error());
    if (st->st_nlink != 0) return refusal(oldest, kChangedWhileRemoving);
    auto after = own_metadata(oldest);
    if (after) return refusal(oldest, kAppearedAfterRemoval);
    if (after.error().kind() != LogError::Kind::Os || after.error().os_code() != ENOENT)
      return std::unexpected(after.error());
  }

  for (std::uint64_t a = archives; a >= 2; --a) {
    if (auto r = move_log_file(rotated_log_name(path, a - 1), rotated_log_name(path, a)); !r)
      return r;
  }
  if (auto r = move_log_file(path, rotated_log_name(path, 1)); !r) return r;
  size = 0;
  return open();
}

}  // namespace pelm_service::logging
