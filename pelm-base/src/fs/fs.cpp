#include "pelm-base/src/fs/fs.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "pelm-base/src/fs/fd.hpp"
#include "pelm-base/src/secret/random.hpp"

namespace pelm_base::fs {

namespace {

std::string random_hex(std::size_t bytes) {
  static constexpr char hex[] = "0123456789abcdef";
  std::byte raw[16];
  if (bytes > sizeof raw) bytes = sizeof raw;
  secret::fill_random(std::span(raw, bytes));
  std::string out;
  for (std::size_t i = 0; i < bytes; ++i) {
    const auto b = static_cast<unsigned>(raw[i]);
    out += hex[b >> 4];
    out += hex[b & 15];
  }
  return out;
}

std::string octal_mode(mode_t mode) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%04o", static_cast<unsigned>(mode & 07777));
  return buf;
}

char* data_of(std::string& s) { return s.data(); }
std::uint8_t* data_of(secret::SecretBytes& b) { return b.expose_mut().data(); }

template <class Buffer>
std::expected<void, OsError> read_fd_into(int fd, std::size_t max_bytes, Buffer& out) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(OsError::last());
  std::size_t hint = 0;
  if (S_ISREG(st.st_mode)) {
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
      return std::unexpected(OsError::from_errno(EFBIG));
    }
    hint = static_cast<std::size_t>(st.st_size);
  }
  // One byte beyond the hint lets the common case finish with a single read
  // that returns 0.
  out.resize(std::min(hint, max_bytes) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == out.size()) {
      if (used > max_bytes) {
        out.resize(0);
        return std::unexpected(OsError::from_errno(EFBIG));
      }
      out.resize(std::min(std::max<std::size_t>(used * 2, 4096), max_bytes + 1));
    }
    const ssize_t n = ::read(fd, data_of(out) + used, out.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      const OsError e = OsError::last();
      out.resize(0);
      return std::unexpected(e);
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
  }
  if (used > max_bytes) {
    out.resize(0);
    return std::unexpected(OsError::from_errno(EFBIG));
  }
  out.resize(used);
  return {};
}

template <class Buffer>
std::expected<void, OsError> read_into(const std::filesystem::path& path, std::size_t max_bytes,
                                       bool follow_links, Buffer& out) {
  int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY;
  if (!follow_links) flags |= O_NOFOLLOW;
  Fd fd(::open(path.c_str(), flags));
  if (fd.get() < 0) return std::unexpected(OsError::last());
  return read_fd_into(fd.get(), max_bytes, out);
}

}  // namespace

std::string temporary_name(std::string_view target_name, std::string_view suffix) {
  std::string out = ".";
  out += target_name;
  out += '.';
  out += suffix;
  out += ".tmp";
  return out;
}

bool is_temporary_of(std::string_view entry, std::string_view target_name) {
  const auto hex = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); };
  if (!entry.starts_with('.') || target_name.empty()) return false;
  entry.remove_prefix(1);
  if (!entry.starts_with(target_name)) return false;
  entry.remove_prefix(target_name.size());
  // ".<16 hex>.tmp"
  if (entry.size() == 1 + 16 + 4 && entry.front() == '.' && entry.ends_with(".tmp")) {
    const std::string_view digits = entry.substr(1, 16);
    return std::all_of(digits.begin(), digits.end(), hex);
  }
  // ".tmp-<UUID>": 36 characters of hexadecimal digits and dashes.
  if (entry.size() == 5 + 36 && entry.starts_with(".tmp-")) {
    const std::string_view id = entry.substr(5);
    for (std::size_t i = 0; i < id.size(); ++i) {
      const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
      if (dash ? id[i] != '-' : !hex(id[i])) return false;
    }
    return true;
  }
  return false;
}

int lock_temporary(int fd) {
  int r = 0;
  do {
    r = ::flock(fd, LOCK_EX);
  } while (r != 0 && errno == EINTR);
  if (r != 0) return -1;
  return ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
}

std::expected<int, OsError> create_temporary(const std::filesystem::path& path, mode_t mode,
                                             int* held_lock) {
  return create_temporary_at(AT_FDCWD, path.c_str(), mode, held_lock);
}

std::expected<int, OsError> create_temporary_at(int dir_fd, const char* name, mode_t mode,
                                                int* held_lock) {
  *held_lock = -1;
  // A clean-up removes a name at most once per start, so a second loss in a
  // row is already unlikely; the bound only keeps a broken directory from
  // spinning.
  for (int attempt = 0; attempt < 16; ++attempt) {
    Fd fd(::openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd.get() < 0) return std::unexpected(OsError::last());
    Fd lock(lock_temporary(fd.get()));
    if (lock.get() < 0) {
      const OsError e = OsError::last();
      ::unlinkat(dir_fd, name, 0);
      return std::unexpected(e);
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(fd.get(), &held) != 0) {
      const OsError e = OsError::last();
      ::unlinkat(dir_fd, name, 0);
      return std::unexpected(e);
    }
    if (::fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && named.st_dev == held.st_dev &&
        named.st_ino == held.st_ino) {
      *held_lock = lock.release();
      return fd.release();
    }
    // Taken by a clean-up: this file has no name any more.
  }
  return std::unexpected(OsError::from_errno(EAGAIN));
}

std::size_t remove_stale_temporaries(const std::filesystem::path& target) {
  const std::string name = target.filename().string();
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::size_t removed = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (!is_temporary_of(entry, name)) continue;
    Fd fd(::open(it->path().c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) continue;
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // A writer that still lives holds its lock; a dead one's lock went with it.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

std::expected<void, OsError> write_atomic(const std::filesystem::path& target,
                                          std::string_view data,
                                          const AtomicWriteOptions& options) {
  const std::filesystem::path name = target.filename();
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(OsError::from_errno(EINVAL));
  }
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  const std::filesystem::path temp =
      dir / (options.temp_name.empty() ? temporary_name(name.string(), random_hex(8))
                                       : options.temp_name);

  int lock = -1;
  auto created = create_temporary(temp, options.mode & 07777, &lock);
  if (!created) return std::unexpected(created.error());
  Fd fd(*created);
  // Held until the file has its final name (the written descriptor is
  // closed before the rename).
  Fd held(lock);

  auto fill = [&]() -> std::expected<void, OsError> {
    if (::fchmod(fd.get(), options.mode & 07777) != 0) return std::unexpected(OsError::last());
    if (options.owner || options.group) {
      if (::fchown(fd.get(), options.owner.value_or(static_cast<uid_t>(-1)),
                   options.group.value_or(static_cast<gid_t>(-1))) != 0) {
        return std::unexpected(OsError::last());
      }
    }
    if (auto r = write_all(fd.get(), data); !r) return r;
    if (auto r = sync_fd(fd.get()); !r) return r;
    if (auto r = fd.close(); !r) return r;
    if (::rename(temp.c_str(), target.c_str()) != 0) return std::unexpected(OsError::last());
    return {};
  }();
  if (!fill) {
    ::unlink(temp.c_str());
    return fill;
  }
  sync_directory(dir);
  return {};
}

std::expected<void, OsError> write_atomic(const std::filesystem::path& target,
                                          std::span<const std::uint8_t> data,
                                          const AtomicWriteOptions& options) {
  return write_atomic(
      target, std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), options);
}

std::expected<void, OsError> write_new_at(int dir_fd, const char* name, std::string_view data,
                                          const NewFileOptions& options) {
  const mode_t mode = options.mode & 07777;
  Fd fd(::openat(dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (fd.get() < 0) return std::unexpected(OsError::last());
  auto fill = [&]() -> std::expected<void, OsError> {
    if (options.exact_mode && ::fchmod(fd.get(), mode) != 0) {
      return std::unexpected(OsError::last());
    }
    if (auto r = write_all(fd.get(), data); !r) return r;
    if (auto r = sync_fd(fd.get()); !r) return r;
    return fd.close();
  }();
  if (!fill) ::unlinkat(dir_fd, name, 0);
  return fill;
}

std::expected<void, OsError> write_new(const std::filesystem::path& path, std::string_view data,
                                       const NewFileOptions& options) {
  return write_new_at(AT_FDCWD, path.c_str(), data, options);
}

std::expected<void, OsError> create_directories(const std::filesystem::path& path,
                                                std::optional<mode_t> mode) {
  std::filesystem::path current;
  for (const auto& part : path.lexically_normal()) {
    current /= part;
    if (part == "/" || part.empty()) continue;
    if (::mkdir(current.c_str(), mode ? (*mode & 07777) : 0777) == 0) {
      if (mode && ::chmod(current.c_str(), *mode & 07777) != 0) {
        return std::unexpected(OsError::last());
      }
      continue;
    }
    const int err = errno;
    struct stat st {};
    if (err == EEXIST && ::stat(current.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) continue;
      return std::unexpected(OsError::from_errno(ENOTDIR));
    }
    return std::unexpected(OsError::from_errno(err));
  }
  return {};
}

std::expected<std::string, OsError> read_descriptor(int fd, std::size_t max_bytes) {
  std::string out;
  if (auto r = read_fd_into(fd, max_bytes, out); !r) return std::unexpected(r.error());
  return out;
}

std::expected<std::string, OsError> read_file(const std::filesystem::path& path,
                                              std::size_t max_bytes, bool follow_links) {
  std::string out;
  if (auto r = read_into(path, max_bytes, follow_links, out); !r) {
    return std::unexpected(r.error());
  }
  return out;
}

std::expected<secret::SecretBytes, OsError> read_file_secret(const std::filesystem::path& path,
                                                             std::size_t max_bytes,
                                                             bool follow_links) {
  secret::SecretBytes out;
  if (auto r = read_into(path, max_bytes, follow_links, out); !r) {
    return std::unexpected(r.error());
  }
  return out;
}

EntryProblem EntryProblem::os_error(OsError e) {
  std::string text = e.to_string();
  return EntryProblem(Kind::os, std::move(text), std::move(e));
}

EntryProblem EntryProblem::of(Kind kind, std::string text) {
  return EntryProblem(kind, std::move(text), std::nullopt);
}

std::expected<struct stat, EntryProblem> check_entry(const std::filesystem::path& path,
                                                     const EntryRules& rules) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return std::unexpected(EntryProblem::os_error(OsError::last()));
  }
  if (auto judged = check_metadata(st, rules); !judged) return std::unexpected(judged.error());
  return st;
}

std::expected<void, EntryProblem> check_metadata(const struct stat& st, const EntryRules& rules) {
  using K = EntryProblem::Kind;
  if (S_ISLNK(st.st_mode))
    return std::unexpected(EntryProblem::of(K::symlink, "is a symbolic link"));
  if (rules.type == EntryType::regular && !S_ISREG(st.st_mode)) {
    return std::unexpected(EntryProblem::of(K::wrong_type, "is not a regular file"));
  }
  if (rules.type == EntryType::directory && !S_ISDIR(st.st_mode)) {
    return std::unexpected(EntryProblem::of(K::wrong_type, "is not a directory"));
  }
  if (rules.owner && st.st_uid != *rules.owner) {
    return std::unexpected(
        EntryProblem::of(K::wrong_owner, "is owned by uid " + std::to_string(st.st_uid) +
                                             ", not uid " + std::to_string(*rules.owner)));
  }
  if ((st.st_mode & rules.forbidden_bits) != 0) {
    std::string text = "has mode " + octal_mode(st.st_mode);
    if ((rules.forbidden_bits & 07777) == 022) {
      text += ", writable by group or others";
    } else {
      text += "; bits " + octal_mode(rules.forbidden_bits) + " must not be set";
    }
    return std::unexpected(EntryProblem::of(K::forbidden_bits, std::move(text)));
  }
  return {};
}

}  // namespace pelm_base::fs
