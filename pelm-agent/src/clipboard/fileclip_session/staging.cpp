#include "pelm-agent/src/clipboard/fileclip_session/staging.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <set>
#include <system_error>
#include <vector>

#include "pelm-core/src/clipboard/protocol/protocol.hpp"

namespace pelm_agent::clipboard::fileclip_session {

namespace fs = std::filesystem;

namespace {

std::unexpected<JobError> fail(std::string text) {
  return std::unexpected(JobError{9, std::move(text)});
}

// A directory that only this user can change: a real directory (not a link)
// owned by the effective user, without group or other write permission.
bool private_directory(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

bool lease_name(const fs::path& dir) {
  const std::string name = dir.filename().string();
  return name.size() >= 9 && (name.rfind("incoming-", 0) == 0 || name.rfind("outgoing-", 0) == 0);
}

// The lease directories this process holds, which pruning leaves alone.
std::mutex& held_mu() {
  static std::mutex mu;
  return mu;
}
std::multiset<std::string>& held() {
  static std::multiset<std::string> dirs;
  return dirs;
}

bool is_held(const fs::path& dir) {
  std::lock_guard lock(held_mu());
  return held().count(dir.string()) > 0;
}

fs::path home_directory() {
  if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
  if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_dir != nullptr)
    return pw->pw_dir;
  return {};
}

std::uint64_t tree_bytes(const fs::path& dir) {
  std::uint64_t total = 0;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && S_ISREG(st.st_mode))
      total += static_cast<std::uint64_t>(st.st_size);
  }
  return total;
}

}  // namespace

StagingLease::StagingLease(fs::path root, fs::path dir)
    : root_(std::move(root)), dir_(std::move(dir)) {
  std::lock_guard lock(held_mu());
  held().insert(dir_.string());
}

StagingLease::~StagingLease() {
  remove_lease_directory(root_, dir_);
  std::lock_guard lock(held_mu());
  if (auto it = held().find(dir_.string()); it != held().end()) held().erase(it);
}

fs::path default_received_root() {
  fs::path base;
  if (const char* cache = std::getenv("XDG_CACHE_HOME"); cache != nullptr && *cache == '/') {
    base = cache;
  } else if (const fs::path home = home_directory(); !home.empty()) {
    base = home / ".cache";
  }
  if (base.empty()) return {};
  return base / "ZedeVIV" / "clipboard-received";
}

void prune_received(const fs::path& root, const KeptLimits& limits) {
  struct Left {
    fs::path dir;
    std::int64_t modified;
    std::uint64_t bytes;
    bool held;
  };
  std::vector<Left> left;
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // Stepped with an error code: a listing that fails part way ends the
  // pruning here (what is left is pruned next time) instead of raising on
  // the worker thread, where nothing could catch it.
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path dir = it->path();
    if (dir.filename().string().rfind("incoming-", 0) != 0) continue;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0) continue;
    const bool held_here = is_held(dir);
    if (!held_here && (!S_ISDIR(st.st_mode) || now - st.st_mtime > limits.max_age.count())) {
      remove_lease_directory(root, dir);
      continue;
    }
    if (S_ISDIR(st.st_mode)) left.push_back({dir, st.st_mtime, tree_bytes(dir), held_here});
  }
  std::sort(left.begin(), left.end(),
            [](const Left& a, const Left& b) { return a.modified < b.modified; });
  std::uint64_t total = 0;
  for (const Left& l : left) total += l.bytes;
  for (const Left& l : left) {
    if (total <= limits.max_bytes) break;
    if (l.held) continue;
    remove_lease_directory(root, l.dir);
    total -= l.bytes;
  }
}

void remove_lease_directory(const fs::path& root, const fs::path& dir) {
  if (!lease_name(dir) || dir.parent_path() != root) return;
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(dir, ec);
  if (ec) return;
  if (fs::is_symlink(st)) {
    fs::remove(dir, ec);
    return;
  }
  // remove_all removes links inside the tree as links; it never descends
  // through them.
  fs::remove_all(dir, ec);
}

fs::path default_staging_root() {
  fs::path base;
  if (const char* tmp = std::getenv("TMPDIR"); tmp != nullptr && *tmp != '\0') {
    base = tmp;
  } else if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && *run != '\0') {
    base = run;
  } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
    base = fs::path(home) / ".cache";
  } else if (const passwd* pw = ::getpwuid(::geteuid()); pw != nullptr && pw->pw_dir != nullptr) {
    base = fs::path(pw->pw_dir) / ".cache";
  }
  if (base.empty()) return {};
  return base / "ZedeVIV" / "clipboard-staging";
}

std::expected<Lease, JobError> create_staging_lease(const fs::path& given,
                                                    std::string_view prefix) {
  const bool is_default = given.empty();
  const bool incoming = prefix == "incoming-";
  const fs::path root =
      !is_default ? given : (incoming ? default_received_root() : default_staging_root());
  if (root.empty() || !root.is_absolute())
    return fail("file clipboard staging root is unavailable");
  std::error_code ec;
  fs::create_directories(root, ec);
  if (ec) return fail("file clipboard staging root could not be created");
  ::chmod(root.c_str(), 0700);
  // The root (and, for the default root, the "ZedeVIV" level we made too)
  // must be ours alone: in a shared temporary directory someone else could
  // have made it first and would see or swap what is staged.
  if (!private_directory(root) || (is_default && !private_directory(root.parent_path())))
    return fail("file clipboard staging root is unavailable");
  if (incoming) prune_received(root);

  fs::path dir;
  bool made = false;
  for (int attempt = 0; attempt < 16 && !made; ++attempt) {
    dir = root / (std::string(prefix) + pelm_core::clipboard::protocol::format_uuid(
                                            pelm_core::clipboard::protocol::random_uuid()));
    if (::mkdir(dir.c_str(), 0700) == 0) {
      made = true;
    } else if (errno != EEXIST) {
      break;
    }
  }
  if (!made) return fail("unique file clipboard staging directory could not be created");
  if (::chmod(dir.c_str(), 0700) != 0) {
    remove_lease_directory(root, dir);
    return fail("file clipboard staging permissions could not be restricted");
  }
  if (::mkdir((dir / "payload").c_str(), 0700) != 0 ||
      ::mkdir((dir / "partials").c_str(), 0700) != 0) {
    remove_lease_directory(root, dir);
    return fail("file clipboard staging layout could not be created");
  }
  return std::make_shared<StagingLease>(root, dir);
}

void set_modified(const fs::path& path, std::uint64_t ms) {
  if (ms < 1 || ms > 32503680000000ull) return;
  timespec times[2];
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(ms / 1000);
  times[1].tv_nsec = static_cast<long>((ms % 1000) * 1000000);
  ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

}  // namespace pelm_agent::clipboard::fileclip_session
