// The launchctl stand-in's state directory: one directory per domain with a
// record file per loaded job, a lock that serialises every change, and (in
// test builds) the fixture file of injected failures.
//
//   <state>/lock
//   <state>/faults.json                      (test builds only)
//   <state>/domains/system/<label>.job
//   <state>/domains/gui-501/<label>.job
//   <state>/domains/loginwindow/<label>.job
//
// The directory decides what runs as root, so it must be owned by root and
// closed to writes by group and others, and so must every domain directory;
// the stand-in refuses to work on anything else. A user who is not root
// keeps the jobs of their own gui domain in a state directory of their own,
// owned by them under the same rules.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "linux-host/programs/launchd/domain.hpp"
#include "linux-host/programs/launchd/record.hpp"
#include "pelm-base/src/expected.hpp"

namespace linux_host::launchd {

class StateDir {
 public:
  // The directory at `root`. With `create`, it and its missing parents are
  // made (mode 0755; 0700 for an owner other than root) when absent;
  // without, an absent directory is an empty state (reads find nothing;
  // writes fail). Refused when it is not a directory owned by `owner` that
  // group and others cannot write: "unsafe state directory <path>: <reason>".
  static std::expected<StateDir, std::string> open(const std::filesystem::path& root, bool create,
                                                   uid_t owner = 0);

  const std::filesystem::path& root() const { return root_; }
  bool exists() const { return exists_; }
  std::filesystem::path domain_dir(const Domain& domain) const;
  std::filesystem::path record_path(const Domain& domain, std::string_view label) const;
  std::filesystem::path faults_path() const { return root_ / "faults.json"; }
  std::filesystem::path lock_path() const { return root_ / "lock"; }

  // The job's record, nothing when none is kept.
  std::expected<std::optional<JobRecord>, std::string> read_record(const Domain& domain,
                                                                   std::string_view label) const;
  // Replaces the job's record atomically (mode 0644, owner root), creating
  // the domain directory when needed.
  std::expected<void, std::string> write_record(const Domain& domain,
                                                const JobRecord& record) const;
  // Removes the record; a missing one counts as removed.
  std::expected<void, std::string> remove_record(const Domain& domain,
                                                 std::string_view label) const;

 private:
  std::expected<void, std::string> ensure_domain_dir(const Domain& domain) const;
  std::filesystem::path root_;
  uid_t owner_ = 0;
  bool exists_ = false;
};

// The exclusive lock of the state directory (flock on <state>/lock), held
// until destroyed. Not inherited by children.
class StateLock {
 public:
  static std::expected<StateLock, std::string> acquire(const StateDir& dir);
  StateLock(StateLock&& other) noexcept;
  StateLock& operator=(StateLock&&) = delete;
  ~StateLock();
  void release();
  int fd() const { return fd_; }

 private:
  explicit StateLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The reason why `path` may not serve as a directory of `owner` (root by
// default), if any: "<path>: <reason>" (a symbolic link, not a directory,
// another owner, or writable by group or others).
std::optional<std::string> unsafe_directory(const std::filesystem::path& path, uid_t owner = 0);

}  // namespace linux_host::launchd
