#include "pelm-agent/src/clipboard/fileclip_session/snapshot.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>

#include "pelm-base/src/text/utf8.hpp"
#include "pelm-core/src/clipboard/protocol/protocol.hpp"
#include "pelm-core/src/clipboard/sha256.hpp"

namespace pelm_agent::clipboard::fileclip_session {

namespace fs = std::filesystem;

namespace {

std::uint64_t modified_ms(const struct stat& st) {
  if (st.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(st.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(st.st_mtim.tv_nsec) / 1000000;
}

// The names in a directory opened without following a link at its path;
// none when it cannot be listed or holds more than `limit` names.
std::optional<std::vector<std::string>> list_directory(const fs::path& path, std::size_t limit) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return std::nullopt;
  }
  std::vector<std::string> names;
  bool too_many = false;
  errno = 0;
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    if (names.size() == limit) {
      too_many = true;
      break;
    }
    names.emplace_back(name);
  }
  const bool failed = errno != 0 && !too_many;
  ::closedir(d);
  if (too_many || failed) return std::nullopt;
  return names;
}

}  // namespace

SnapshotBuilder::SnapshotBuilder(fs::path lease_dir, const std::atomic<bool>& cancel)
    : dir_(std::move(lease_dir)), cancel_(cancel), buffer_(262144) {}

bool SnapshotBuilder::fail(std::uint16_t code, std::string text) {
  error_ = {false, code, std::move(text)};
  return false;
}

bool SnapshotBuilder::copy_file(const fs::path& source, std::uint64_t size, std::uint64_t& copied,
                                Digest& digest, const fs::path& work) {
  // The source is opened without following a link (it was checked for one
  // just before, and a swap in between must not slip one in) and without
  // blocking on a FIFO that replaced it.
  const int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (in < 0) return false;
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(in);
    return false;
  }
  const int out = ::open(work.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (out < 0) {
    ::close(in);
    return false;
  }
  pelm_core::clipboard::Sha256 hasher;
  bool ok = true;
  while (copied < size) {
    if (cancel_) break;
    const std::size_t want =
        static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), size - copied));
    const ssize_t n = ::read(in, buffer_.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    if (n == 0) break;  // the source ended early
    std::size_t done = 0;
    while (done < static_cast<std::size_t>(n)) {
      const ssize_t w = ::write(out, buffer_.data() + done, static_cast<std::size_t>(n) - done);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        ok = false;
        break;
      }
      done += static_cast<std::size_t>(w);
    }
    if (!ok) break;
    hasher.update(std::span<const std::uint8_t>(buffer_.data(), static_cast<std::size_t>(n)));
    copied += static_cast<std::uint64_t>(n);
  }
  ::close(in);
  if (::close(out) != 0) ok = false;
  digest = hasher.finish();
  return ok;
}

bool SnapshotBuilder::copy_entry(const fs::path& source, const std::string& relative) {
  if (cancel_) return fail(11, "file clipboard snapshot was cancelled");
  if (manifest_.size() >= fcp::kMaxEntries)
    return fail(7, "file clipboard snapshot has too many entries");
  if (auto ok = fcp::validate_relative_path(relative); !ok) return fail(1, ok.error().to_string());
  if (!seen_.insert(pelm_base::text::ascii_lowercase(relative)).second)
    return fail(1, "file clipboard snapshot has duplicate paths");
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) return fail(5, "file clipboard source is unavailable");
  if (S_ISLNK(st.st_mode)) return fail(5, "file clipboard symlinks/reparse points are denied");
  const std::uint64_t modified = modified_ms(st);
  const fs::path copy = dir_ / "payload" / relative;
  const std::uint32_t id = next_id_;

  if (S_ISREG(st.st_mode)) {
    const std::uint64_t size = static_cast<std::uint64_t>(st.st_size);
    if (size > fcp::kMaxFileBytes || total_ + size > fcp::kMaxTotalBytes)
      return fail(7, "file clipboard snapshot exceeds byte quota");
    const fs::path work = dir_ / "partials" / std::to_string(id);
    std::uint64_t copied = 0;
    Digest digest{};
    const bool ok = copy_file(source, size, copied, digest, work);
    if (cancel_) return fail(11, "file clipboard snapshot was cancelled");
    if (!ok || copied != size) return fail(9, "file clipboard snapshot copy failed");
    if (::syscall(SYS_renameat2, AT_FDCWD, work.c_str(), AT_FDCWD, copy.c_str(),
                  RENAME_NOREPLACE) != 0)
      return fail(9, "file clipboard snapshot finalize failed");
    set_modified(copy, modified);
    manifest_.push_back({relative, size, modified, digest, id, fcp::EntryKind::File});
    local_.push_back({relative, size, modified, digest, id, fcp::EntryKind::File, copy});
    ++next_id_;
    total_ += size;
    return true;
  }
  if (S_ISDIR(st.st_mode)) {
    if (::mkdir(copy.c_str(), 0700) != 0)
      return fail(9, "file clipboard snapshot directory could not be created");
    manifest_.push_back({relative, 0, modified, Digest{}, id, fcp::EntryKind::Directory});
    local_.push_back({relative, 0, modified, Digest{}, id, fcp::EntryKind::Directory, copy});
    ++next_id_;
    auto names = list_directory(source, fcp::kMaxEntries);
    if (!names) return fail(9, "file clipboard directory could not be enumerated");
    struct Child {
      std::string shown;  // invalid UTF-8 replaced
      std::string name;   // as on disk
    };
    std::vector<Child> children;
    for (std::string& n : *names)
      children.push_back({pelm_base::text::to_utf8_lossy(n), std::move(n)});
    std::stable_sort(children.begin(), children.end(),
                     [](const Child& a, const Child& b) { return a.shown < b.shown; });
    for (const Child& c : children)
      if (!copy_entry(source / c.name, relative + "/" + c.shown)) return false;
    set_modified(copy, modified);
    return true;
  }
  return fail(5, "file clipboard source type is not supported");
}

SnapshotBuilt build_snapshot(const std::vector<pelm_core::clipboard::platform::NativeFile>& files,
                             const fs::path& root, const std::atomic<bool>& cancel) {
  SnapshotBuilt out;
  auto lease = create_staging_lease(root, "outgoing-");
  if (!lease) {
    out.outcome = {false, lease.error().code, lease.error().text};
    return out;
  }
  fcp::Manifest manifest;
  manifest.offer_id = pelm_core::clipboard::protocol::random_uuid();
  std::vector<std::string> names;
  std::set<std::string> lowered;
  for (const auto& f : files) {
    std::string name = pelm_base::text::to_utf8_lossy(fs::path(f.path).filename().string());
    if (auto ok = fcp::validate_relative_path(name); !ok) {
      out.outcome = {false, 1, ok.error().to_string()};
      return out;
    }
    if (f.path.empty() || f.path.front() != '/') {
      out.outcome = {false, 1, "file clipboard source root is invalid"};
      return out;
    }
    if (!lowered.insert(pelm_base::text::ascii_lowercase(name)).second) {
      out.outcome = {false, 1, "file clipboard selected roots collide"};
      return out;
    }
    names.push_back(std::move(name));
  }
  SnapshotBuilder builder((*lease)->dir(), cancel);
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!builder.copy_entry(files[i].path, names[i])) {
      out.outcome = builder.error();
      return out;
    }
  }
  manifest.entries = std::move(builder.manifest_entries());
  manifest.total_bytes = builder.total();
  if (auto ok = fcp::validate_manifest(manifest); !ok) {
    out.outcome = {false, 1, ok.error().to_string()};
    return out;
  }
  out.outcome = {true, 0, {}};
  out.manifest = std::move(manifest);
  out.entries = std::move(builder.local_entries());
  out.lease = std::move(*lease);
  return out;
}

RangeRead read_range(const fs::path& copy, std::uint64_t offset, std::uint32_t length,
                     const std::atomic<bool>& cancel) {
  RangeRead out;
  struct stat followed {};
  const bool have = ::stat(copy.c_str(), &followed) == 0;
  if (cancel) {
    out.outcome = {false, 11, "file clipboard range read was cancelled"};
    return out;
  }
  struct stat st {};
  if (!have || ::lstat(copy.c_str(), &st) != 0 || S_ISLNK(st.st_mode) ||
      offset > std::numeric_limits<std::uint64_t>::max() - length ||
      offset + length > static_cast<std::uint64_t>(st.st_size)) {
    out.outcome = {false, 9, "immutable file clipboard snapshot is unavailable"};
    return out;
  }
  const int fd = ::open(copy.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  Bytes data(length);
  std::size_t got = 0;
  while (fd >= 0 && got < length) {
    const ssize_t n =
        ::pread(fd, data.data() + got, length - got, static_cast<off_t>(offset + got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (fd >= 0) ::close(fd);
  if (got != length) {
    out.outcome = {false, 9, "immutable file clipboard range read failed"};
    return out;
  }
  out.outcome = {true, 0, {}};
  out.sha256 = pelm_core::clipboard::sha256(data);
  out.data = std::move(data);
  return out;
}

}  // namespace pelm_agent::clipboard::fileclip_session
