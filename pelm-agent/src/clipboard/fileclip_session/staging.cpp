#include "pelm-agent/src/clipboard/fileclip_session/staging.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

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

}  // namespace

StagingLease::~StagingLease() { remove_lease_directory(root_, dir_); }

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
  const fs::path root = is_default ? default_staging_root() : given;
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
