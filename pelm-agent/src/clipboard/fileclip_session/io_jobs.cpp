#include "pelm-agent/src/clipboard/fileclip_session/io_jobs.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <string>
#include <system_error>

#include "pelm-base/src/text/utf8.hpp"
#include "pelm-core/src/clipboard/sha256.hpp"

namespace pelm_agent::clipboard::fileclip_session {

namespace fs = std::filesystem;

namespace {

JobOutcome failure(std::uint16_t code, std::string text) { return {false, code, std::move(text)}; }

std::vector<std::string> split(const std::string& path) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (;;) {
    const std::size_t slash = path.find('/', start);
    out.push_back(
        path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  return out;
}

bool is_link(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

bool exists_no_follow(const fs::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Creates or truncates a work file without following a link at its name.
bool create_empty(const fs::path& p) {
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  ::close(fd);
  return true;
}

bool write_all_at(int fd, std::span<const std::uint8_t> data, std::uint64_t offset) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data = data.subspan(static_cast<std::size_t>(n));
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace

StagingPrepared prepare_incoming(const std::vector<fcp::ManifestEntry>& entries,
                                 const fs::path& root, const std::atomic<bool>& cancel) {
  StagingPrepared out;
  auto lease = create_staging_lease(root, "incoming-");
  if (!lease) {
    out.outcome = failure(lease.error().code, lease.error().text);
    return out;
  }
  const fs::path payload = (*lease)->payload();
  std::set<std::string> file_paths;  // lowered
  for (const auto& e : entries)
    if (e.kind == fcp::EntryKind::File) file_paths.insert(pelm_base::text::ascii_lowercase(e.path));
  std::map<std::string, std::string> prefixes;  // lowered -> as written
  std::set<std::string> top_level;
  std::vector<std::uint32_t> accepted;
  std::vector<fs::path> roots;
  for (const auto& e : entries) {
    if (cancel) {
      out.outcome = failure(11, "file clipboard receive preparation was cancelled");
      return out;  // the lease goes with this frame: the directory is removed here, on the worker
    }
    const std::vector<std::string> segments = split(e.path);
    std::string prefix;
    for (std::size_t i = 0; i < segments.size(); ++i) {
      prefix += (i ? "/" : "") + segments[i];
      const std::string lowered = pelm_base::text::ascii_lowercase(prefix);
      auto [it, inserted] = prefixes.emplace(lowered, prefix);
      if (!inserted && it->second != prefix) {
        out.outcome = failure(1, "file clipboard paths have ambiguous casing");
        return out;
      }
      if (i + 1 < segments.size() && file_paths.count(lowered) != 0) {
        out.outcome = failure(1, "file clipboard file path is an ancestor");
        return out;
      }
    }
    if (top_level.insert(pelm_base::text::ascii_lowercase(segments.front())).second)
      roots.push_back(payload / segments.front());
    std::error_code ec;
    const fs::path target = payload / e.path;
    fs::create_directories(e.kind == fcp::EntryKind::Directory ? target : target.parent_path(), ec);
    if (ec) {
      out.outcome = failure(9, "file clipboard staging hierarchy could not be created");
      return out;
    }
    fs::path walk = payload;
    const std::size_t depth =
        e.kind == fcp::EntryKind::Directory ? segments.size() : segments.size() - 1;
    for (std::size_t i = 0; i < depth; ++i) {
      walk /= segments[i];
      if (!exists_no_follow(walk) || is_link(walk)) {
        out.outcome = failure(9, "file clipboard staging contains an unsafe link");
        return out;
      }
    }
    accepted.push_back(e.id);
  }
  if (accepted.size() != entries.size() || roots.empty()) {
    out.outcome = failure(1, "file clipboard staging preparation was incomplete");
    return out;
  }
  out.outcome = {true, 0, {}};
  out.accepted_ids = std::move(accepted);
  out.root_paths = std::move(roots);
  out.lease = std::move(*lease);
  return out;
}

RangeWritten write_range(const fs::path& partial, std::span<const std::uint8_t> data,
                         std::uint64_t offset, const Digest& expected,
                         const std::atomic<bool>& cancel) {
  RangeWritten out;
  if (cancel) {
    out.outcome = failure(11, "file clipboard range write was cancelled");
    return out;
  }
  if (pelm_core::clipboard::sha256(data) != expected) {
    out.outcome = failure(10, "file clipboard range SHA-256 validation failed");
    out.validation_failed = true;
    return out;
  }
  if (offset == 0 && !create_empty(partial)) {
    out.outcome = failure(9, "file clipboard staging file is unavailable");
    return out;
  }
  struct stat st {};
  if (::lstat(partial.c_str(), &st) != 0) {
    out.outcome = failure(9, "file clipboard staging file is unavailable");
    return out;
  }
  if (S_ISLNK(st.st_mode)) {
    out.outcome = failure(9, "file clipboard staging partial became a link");
    return out;
  }
  const int fd = ::open(partial.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
  const bool written = fd >= 0 && write_all_at(fd, data, offset);
  if (fd >= 0) ::close(fd);
  if (!written) {
    out.outcome = failure(9, "file clipboard staging write failed");
    return out;
  }
  out.outcome = {true, 0, {}};
  out.length = static_cast<std::uint32_t>(data.size());
  return out;
}

FileFinalized finalize_file(const fs::path& partial, const fs::path& final_path, std::uint64_t size,
                            std::uint64_t modified, const Digest& expected,
                            const std::atomic<bool>& cancel) {
  constexpr const char* kIncomplete = "file clipboard staged file is incomplete";
  FileFinalized out;
  if (size == 0 && !create_empty(partial)) {
    out.outcome = failure(9, kIncomplete);
    return out;
  }
  struct stat st {};
  if (::lstat(partial.c_str(), &st) != 0) {
    out.outcome = failure(9, kIncomplete);
    return out;
  }
  if (S_ISLNK(st.st_mode)) {
    out.outcome = failure(9, "file clipboard staging partial became a link");
    return out;
  }
  if (static_cast<std::uint64_t>(st.st_size) != size) {
    out.outcome = failure(7, kIncomplete);
    return out;
  }
  pelm_core::clipboard::Sha256 hasher;
  std::uint64_t read_total = 0;
  const int fd = ::open(partial.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    std::vector<std::uint8_t> buffer(262144);
    while (read_total < size && !cancel) {
      const std::size_t want =
          static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size(), size - read_total));
      const ssize_t n = ::read(fd, buffer.data(), want);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      hasher.update(std::span<const std::uint8_t>(buffer.data(), static_cast<std::size_t>(n)));
      read_total += static_cast<std::uint64_t>(n);
    }
    ::close(fd);
  }
  if (cancel) {
    out.outcome = failure(11, "file clipboard finalize was cancelled");
    return out;
  }
  if (read_total != size || hasher.finish() != expected) {
    out.outcome = failure(10, "file clipboard full-file SHA-256 mismatch");
    return out;
  }
  if (exists_no_follow(final_path)) {
    out.outcome = failure(9, "file clipboard final staging path exists");
    return out;
  }
  // The check above and the move are one step for the file system: a name
  // that appears in between is never replaced.
  if (::syscall(SYS_renameat2, AT_FDCWD, partial.c_str(), AT_FDCWD, final_path.c_str(),
                RENAME_NOREPLACE) != 0) {
    out.outcome =
        failure(9, errno == EEXIST ? "file clipboard final staging path exists" : kIncomplete);
    return out;
  }
  set_modified(final_path, modified);
  out.outcome = {true, 0, {}};
  return out;
}

}  // namespace pelm_agent::clipboard::fileclip_session
