#include "linux-host/programs/launchd/state.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "pelm-base/src/error/os_error.hpp"
#include "pelm-base/src/fs/fs.hpp"

namespace linux_host::launchd {

namespace fs = pelm_base::fs;

namespace {

constexpr std::size_t kMaxRecordBytes = 1 << 20;

std::string os_text(int err) { return pelm_base::error::os_error_text(err); }

}  // namespace

std::optional<std::string> unsafe_directory(const std::filesystem::path& path, uid_t owner) {
  fs::EntryRules rules;
  rules.type = fs::EntryType::directory;
  rules.owner = owner;
  rules.forbidden_bits = 022;
  auto checked = fs::check_entry(path, rules);
  if (checked) return std::nullopt;
  return path.string() + ": " + checked.error().to_string();
}

std::expected<StateDir, std::string> StateDir::open(const std::filesystem::path& root, bool create,
                                                    uid_t owner) {
  StateDir dir;
  dir.root_ = root;
  dir.owner_ = owner;
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) {
    const int err = errno;
    if (err != ENOENT)
      return std::unexpected("state directory " + root.string() + ": " + os_text(err));
    if (!create) return dir;
    if (auto made = fs::create_directories(root, owner == 0 ? 0755 : 0700); !made) {
      return std::unexpected("cannot create state directory " + root.string() + ": " +
                             made.error().to_string());
    }
  }
  if (auto why = unsafe_directory(root, owner)) {
    return std::unexpected("unsafe state directory " + *why);
  }
  dir.exists_ = true;
  return dir;
}

std::filesystem::path StateDir::domain_dir(const Domain& domain) const {
  return root_ / "domains" / domain.directory_name();
}

std::filesystem::path StateDir::record_path(const Domain& domain, std::string_view label) const {
  return domain_dir(domain) / record_file_name(label);
}

std::expected<void, std::string> StateDir::ensure_domain_dir(const Domain& domain) const {
  if (!exists_) return std::unexpected("state directory " + root_.string() + " does not exist");
  for (const auto& dir : {root_ / "domains", domain_dir(domain)}) {
    if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
      return std::unexpected("cannot create " + dir.string() + ": " + os_text(errno));
    }
    if (auto why = unsafe_directory(dir, owner_)) {
      return std::unexpected("unsafe state directory " + *why);
    }
  }
  return {};
}

std::expected<std::optional<JobRecord>, std::string> StateDir::read_record(
    const Domain& domain, std::string_view label) const {
  if (!exists_) return std::optional<JobRecord>();
  const auto dir = domain_dir(domain);
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::optional<JobRecord>();
    return std::unexpected(dir.string() + ": " + os_text(errno));
  }
  if (auto why = unsafe_directory(dir, owner_)) {
    return std::unexpected("unsafe state directory " + *why);
  }
  const auto path = record_path(domain, label);
  auto text = fs::read_file(path, kMaxRecordBytes, /*follow_links=*/false);
  if (!text) {
    if (text.error().is_not_found()) return std::optional<JobRecord>();
    return std::unexpected(path.string() + ": " + text.error().to_string());
  }
  auto record = decode_record(*text);
  if (!record) return std::unexpected(path.string() + ": " + record.error());
  if (record->label != label) return std::unexpected(path.string() + ": holds another label");
  return std::optional<JobRecord>(std::move(*record));
}

std::expected<void, std::string> StateDir::write_record(const Domain& domain,
                                                        const JobRecord& record) const {
  if (auto ok = ensure_domain_dir(domain); !ok) return ok;
  fs::AtomicWriteOptions options;
  options.mode = 0644;
  if (::geteuid() == 0) {
    options.owner = 0;
    options.group = 0;
  }
  const auto path = record_path(domain, record.label);
  if (auto ok = fs::write_atomic(path, encode_record(record), options); !ok) {
    return std::unexpected(path.string() + ": " + ok.error().to_string());
  }
  return {};
}

std::expected<void, std::string> StateDir::remove_record(const Domain& domain,
                                                         std::string_view label) const {
  const auto path = record_path(domain, label);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return std::unexpected(path.string() + ": " + os_text(errno));
  }
  return {};
}

std::expected<StateLock, std::string> StateLock::acquire(const StateDir& dir) {
  if (!dir.exists()) {
    return std::unexpected("state directory " + dir.root().string() + " does not exist");
  }
  const auto path = dir.lock_path();
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return std::unexpected(path.string() + ": " + os_text(errno));
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    ::close(fd);
    return std::unexpected(path.string() + ": " + os_text(err));
  }
  return StateLock(fd);
}

StateLock::StateLock(StateLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }

StateLock::~StateLock() { release(); }

void StateLock::release() {
  if (fd_ >= 0) {
    ::flock(fd_, LOCK_UN);
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace linux_host::launchd
